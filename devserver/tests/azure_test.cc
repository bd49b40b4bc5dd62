// The Azure Blob backend against Azurite on loopback: what a start refuses,
// what a block ticket's signature grants, resume from the blocks the store
// holds, completion, removal and the recipient's chunks read from the blob.
#include <sys/stat.h>

#include <atomic>
#include <fstream>

#include "devserver/azure.h"
#include "fixture.h"
#include "support/azurite.h"

namespace zelvo::devserver::testing {
namespace {

// One emulator for the suite; every test has a container of its own.
class AzureTest : public DevServerTest {
 protected:
  static void SetUpTestSuite() {
    azurite_ = new zelvo::testing::Azurite();
    std::string why;
    if (!azurite_->Start(&why)) startError_ = why;
  }
  static void TearDownTestSuite() {
    delete azurite_;
    azurite_ = nullptr;
  }

  void SetUp() override {
    ASSERT_TRUE(startError_.empty()) << startError_;
    static std::atomic<int> n{0};
    container_ = "t" + std::to_string(::getpid()) + "-" + std::to_string(++n);
    Start(AzureOptions());
    store_ = std::make_unique<Client>(azurite_->Origin());
  }

  Options AzureOptions() const {
    Options o = BaseOptions();
    o.storage.backend = "azure";
    o.storage.azure = {zelvo::testing::Azurite::kAccount, azurite_->KeyFile(), container_, azurite_->Endpoint()};
    return o;
  }

  // A storage URL of the emulator, put without Authorization as the client does.
  Resp PutStore(const std::string& url, const std::string& body) const {
    EXPECT_EQ(url.rfind(azurite_->Origin(), 0), 0u) << url;
    return store_->Do("PUT", url.substr(azurite_->Origin().size()), body, {}, "", "application/octet-stream");
  }

  std::string Template(const Resp& ticket) const { return ticket.json()["urlTemplate"].get<std::string>(); }
  std::optional<std::string> BlobOf(const std::string& box, const std::string& file) const {
    return azurite_->Blob(container_, box + "/" + file);
  }

  static zelvo::testing::Azurite* azurite_;
  static std::string startError_;
  std::string container_;
  std::unique_ptr<Client> store_;
};
zelvo::testing::Azurite* AzureTest::azurite_ = nullptr;
std::string AzureTest::startError_;

TEST(AzureRules, PlainHTTPSignaturesOnlyForAStoreOnHTTP) {
  EXPECT_EQ(*SASProtocol("https"), "https");
  EXPECT_EQ(*SASProtocol("http"), "https,http");
  EXPECT_FALSE(SASProtocol("ftp"));

  struct Case {
    std::string url;
    bool ok;
    std::string origin, base;
  } cases[] = {
      {"https://acct.blob.core.windows.net", true, "https://acct.blob.core.windows.net", ""},
      {"http://127.0.0.1:10000/devacct/", true, "http://127.0.0.1:10000", "/devacct"},
      {"ftp://127.0.0.1/x", false, "", ""},
      {"https://user@acct.blob.core.windows.net", false, "", ""},
      {"https://acct.blob.core.windows.net/?sv=1", false, "", ""},
      {"acct.blob.core.windows.net", false, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto ep = ParseAzureEndpoint(c.url);
    ASSERT_EQ(static_cast<bool>(ep), c.ok);
    if (!c.ok) continue;
    EXPECT_EQ(ep->origin, c.origin);
    EXPECT_EQ(ep->basePath, c.base);
  }
}

TEST(AzureRules, TheKeyFileMustBeTheOwnersAlone) {
  zelvo::testing::TempDir dir;
  std::string path = dir.path() + "/key";
  std::ofstream(path) << "c2VjcmV0LWtleS1ieXRlcw==\n";
  ::chmod(path.c_str(), 0644);
  auto open = ReadOwnerOnlyKey(path);
  ASSERT_FALSE(open);
  EXPECT_NE(open.error().Text().find("chmod 600"), std::string::npos) << open.error().Text();
  ::chmod(path.c_str(), 0600);
  auto key = ReadOwnerOnlyKey(path);
  ASSERT_OK(key);
  EXPECT_EQ(*key, "secret-key-bytes");
  std::ofstream(path) << "niet base64!\n";
  EXPECT_FALSE(ReadOwnerOnlyKey(path));
}

TEST_F(AzureTest, AStartRefusesWhatTheStoreCannotServe) {
  server_.reset();
  zelvo::testing::TempDir other;
  std::string wrongKey = other.path() + "/wrong.key";
  std::ofstream(wrongKey) << "d3Jvbmcta2V5LXdyb25nLWtleS13cm9uZy1rZXkhIQ==\n";
  ::chmod(wrongKey.c_str(), 0600);
  std::string openKey = other.path() + "/open.key";
  std::ofstream(openKey) << "d3Jvbmcta2V5LXdyb25nLWtleS13cm9uZy1rZXkhIQ==\n";
  ::chmod(openKey.c_str(), 0640);

  struct Case {
    std::string name;
    std::function<void(Options&)> change;
    std::string says;
  } cases[] = {
      {"parts mode", [](Options& o) { o.upload.mode = "parts"; }, "alleen de uploadwijze blocks"},
      {"key another may read", [&](Options& o) { o.storage.azure.keyFile = openKey; }, "chmod 600"},
      {"key the store refuses", [&](Options& o) { o.storage.azure.keyFile = wrongKey; }, "weigert de sleutel"},
      {"bad container", [](Options& o) { o.storage.azure.container = "Hoofd_Letters"; }, "--azure-container"},
      {"endpoint not http(s)", [](Options& o) { o.storage.azure.endpoint = "ftp://127.0.0.1:1/x"; }, "--azure-endpoint"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Options o = AzureOptions();
    o.dataDir = other.path() + "/" + c.name;
    c.change(o);
    auto s = Server::Start(std::move(o));
    ASSERT_FALSE(s);
    EXPECT_NE(s.error().Text().find(c.says), std::string::npos) << s.error().Text();
  }

  // A data folder belongs to the store it was made with; one from before
  // the stamp that holds boxes is the disk store's.
  Options disk = BaseOptions();
  disk.dataDir = other.path() + "/disk";
  {
    auto d = Server::Start(disk);
    ASSERT_OK(d);
    EXPECT_EQ(Client((*d)->URL()).Post("/api/v1/boxes", Obj({{"id", NewID()}, {"recipientEmail", kBob},
                                                              {"expiresAt", ExpiryIn(24)}}))
                  .status,
              201);
  }
  for (bool stamped : {true, false}) {
    SCOPED_TRACE(stamped ? "stamped" : "from before the stamp");
    if (!stamped) {
      ASSERT_EQ(::unlink((disk.dataDir + "/storage").c_str()), 0);
    }
    Options azure = AzureOptions();
    azure.dataDir = disk.dataDir;
    auto s = Server::Start(std::move(azure));
    ASSERT_FALSE(s);
    EXPECT_NE(s.error().Text().find("hoort bij de opslag \"disk\""), std::string::npos) << s.error().Text();
  }
  ASSERT_OK(Server::Start(disk));

  // Nor can the settings switch to a mode the store has no form for.
  Start(AzureOptions());
  EXPECT_EQ(api().Do("POST", "/_dev/settings", json::Encode(Obj({{"mode", "parts"}})), {}, "").status, 400);
  EXPECT_EQ(api().Get("/_dev/settings", "").json()["mode"], "blocks");
}

TEST_F(AzureTest, ABlockTicketGrantsWritingItsOwnBlobUntilItsExpiry) {
  std::string box = CreateBox();
  std::string file = NewID(), other = NewID();
  const int64_t plain = 10;
  Resp t = Register(box, file, plain);
  ASSERT_EQ(t.status, 200) << t.body;
  std::string tmpl = Template(t);
  ASSERT_EQ(tmpl.rfind(azurite_->Endpoint() + "/" + container_ + "/" + box + "/" + file + "?comp=block&blockid={blockId}&", 0),
            0u)
      << tmpl;
  for (std::string part : {"&sr=b", "&sp=w&", "&spr=https%2Chttp&", "&sv=2021-12-02&", "&sig="}) {
    EXPECT_NE(tmpl.find(part), std::string::npos) << part;
  }
  // The ticket's expiry, to the second, is the signature's.
  std::string expires = t.json()["expiresAt"].get<std::string>().substr(0, 19);
  std::string se = expires.substr(0, 13) + "%3A" + expires.substr(14, 2) + "%3A" + expires.substr(17, 2);
  EXPECT_NE(tmpl.find("&se=" + se + "Z&"), std::string::npos) << tmpl;
  std::ifstream keyIn(azurite_->KeyFile());
  std::string keyText;
  std::getline(keyIn, keyText);
  EXPECT_EQ(tmpl.find(keyText), std::string::npos);
  EXPECT_EQ(t.body.find("SharedKey"), std::string::npos);

  ASSERT_EQ(PutStore(BlockURL(tmpl, 0), Sealed(plain, 0)).status, 201);
  // Nothing else: not reading the blob, not another file's blob, not a
  // signature with another expiry.
  std::string query = tmpl.substr(tmpl.find("&sv="));
  std::string blobPath = tmpl.substr(azurite_->Origin().size(), tmpl.find('?') - azurite_->Origin().size());
  EXPECT_EQ(store_->Do("GET", blobPath + "?" + query.substr(1), "", {}, "", "").status, 403);
  std::string elsewhere = BlockURL(tmpl, 0);
  elsewhere.replace(elsewhere.find(file), file.size(), other);
  EXPECT_EQ(PutStore(elsewhere, Sealed(plain, 0)).status, 403);
  std::string later = BlockURL(tmpl, 0);
  later.replace(later.find("&se=") + 4, 4, "2099");
  EXPECT_EQ(PutStore(later, Sealed(plain, 0)).status, 403);
  // The service's own storage endpoints take nothing on this store.
  EXPECT_EQ(api().PutURL(server_->URL() + "/storage/" + box + "/" + file + "/blocks?t=x&blockid=MDAwMDAwMDA%3D",
                         Sealed(plain, 0))
                .status,
            404);
}

TEST_F(AzureTest, ResumeAndCompletionGoByTheBlocksTheStoreHolds) {
  std::string box = CreateBox();
  std::string file = NewID();
  const int64_t plain = 2 * kChunkSize + 100;  // chunks of 4 MiB, 4 MiB and 100 bytes
  Resp t = Register(box, file, plain);
  ASSERT_EQ(t.status, 200) << t.body;
  EXPECT_EQ(Ints(t.json()["uploadedChunks"]), std::vector<int64_t>{});
  std::string tmpl = Template(t);
  ASSERT_EQ(PutStore(BlockURL(tmpl, 0), Sealed(plain, 0, 'a')).status, 201);
  ASSERT_EQ(PutStore(BlockURL(tmpl, 2), Sealed(plain, 2, 'c')).status, 201);

  Resp again = Register(box, file, plain);
  ASSERT_EQ(again.status, 200);
  EXPECT_EQ(Ints(again.json()["uploadedChunks"]), (std::vector<int64_t>{0, 2}));
  Resp early = Complete(box, file);
  EXPECT_EQ(early.status, 409);
  EXPECT_EQ(early.error(), "incomplete");
  EXPECT_EQ(Ints(early.json()["missing"]), std::vector<int64_t>{1});
  EXPECT_FALSE(BlobOf(box, file)) << "nothing is committed before every block is there";

  // A block sent again replaces the one held.
  ASSERT_EQ(PutStore(BlockURL(Template(again), 1), Sealed(plain, 1, 'x')).status, 201);
  ASSERT_EQ(PutStore(BlockURL(Template(again), 1), Sealed(plain, 1, 'b')).status, 201);
  Resp done = Complete(box, file);
  ASSERT_EQ(done.status, 200) << done.body;
  EXPECT_EQ(done.json()["status"], "complete");
  auto blob = BlobOf(box, file);
  ASSERT_TRUE(blob);
  EXPECT_TRUE(*blob == Sealed(plain, 0, 'a') + Sealed(plain, 1, 'b') + Sealed(plain, 2, 'c'));
  EXPECT_EQ(azurite_->Blocks(container_, box + "/" + file, "committed"),
            (std::vector<std::string>{BlockIDOf(0), BlockIDOf(1), BlockIDOf(2)}));
  Resp closed = Register(box, file, plain);
  EXPECT_EQ(Template(closed), "");
  EXPECT_EQ(Ints(closed.json()["uploadedChunks"]), (std::vector<int64_t>{0, 1, 2}));

  // A block of another length than the file's: "size_mismatch", and the
  // store forgets them all.
  std::string bad = NewID();
  Resp bt = Register(box, bad, 10);
  ASSERT_EQ(PutStore(BlockURL(Template(bt), 0), std::string(20, 'z')).status, 201);
  EXPECT_EQ(Complete(box, bad).error(), "size_mismatch");
  EXPECT_EQ(Ints(Register(box, bad, 10).json()["uploadedChunks"]), std::vector<int64_t>{});
  EXPECT_TRUE(azurite_->Blocks(container_, box + "/" + bad, "uncommitted").empty());

  // Deleting a file removes its blob.
  EXPECT_EQ(api().Delete("/api/v1/boxes/" + box + "/files/" + file).status, 204);
  EXPECT_FALSE(BlobOf(box, file));
}

TEST_F(AzureTest, BlocksUnderIdsOfAnotherLengthAreDroppedBeforeATicket) {
  std::string box = CreateBox();
  std::string file = NewID();
  const int64_t plain = 10;
  std::string tmpl = Template(Register(box, file, plain));
  // A block whose id has 4 characters, not 12: the store would refuse every
  // id of the client's length for this blob from now on.
  std::string foreign = tmpl;
  foreign.replace(foreign.find("{blockId}"), 9, "YWJj");
  ASSERT_EQ(PutStore(foreign, Sealed(plain, 0)).status, 201);
  EXPECT_EQ(PutStore(BlockURL(tmpl, 0), Sealed(plain, 0)).status, 400) << "the store's own rule";

  Resp t = Register(box, file, plain);
  ASSERT_EQ(t.status, 200) << t.body;
  EXPECT_EQ(Ints(t.json()["uploadedChunks"]), std::vector<int64_t>{});
  ASSERT_EQ(PutStore(BlockURL(Template(t), 0), Sealed(plain, 0)).status, 201);
  EXPECT_EQ(Complete(box, file).status, 200);
}

TEST_F(AzureTest, TheRecipientReadsChunksFromTheBlobAndRevokingRemovesIt) {
  std::string box = CreateBox();
  std::string file = NewID();
  const int64_t plain = kChunkSize + 5;
  Resp t = Register(box, file, plain);
  ASSERT_EQ(PutStore(BlockURL(Template(t), 0), Sealed(plain, 0, 'p')).status, 201);
  ASSERT_EQ(PutStore(BlockURL(Template(t), 1), Sealed(plain, 1, 'q')).status, 201);
  ASSERT_EQ(Complete(box, file).status, 200);
  ASSERT_EQ(PutManifest(box, "sealed manifest", {{"If-None-Match", "*"}}).status, 200);
  Resp shared = api().Post("/api/v1/boxes/" + box + "/share",
                           Obj({{"manifestVersion", 1}, {"fileCount", 1}, {"recipients", json::Ordered::array({kBob})}}));
  ASSERT_EQ(shared.status, 200) << shared.body;

  // Sessions live in the service's memory: one per run.
  auto session = [&] {
    EXPECT_EQ(api().Do("POST", "/api/v1/recipient/" + box + "/code", "", {}, "").status, 200);
    std::string code = api().Do("GET", "/_dev/codes/" + box, "", {}, "").json()["code"].get<std::string>();
    Resp r = api().Do("POST", "/api/v1/recipient/" + box + "/session", json::Encode(Obj({{"code", code}})), {}, "");
    EXPECT_EQ(r.status, 200) << r.body;
    return httplib::Headers{{"Authorization", "Bearer " + (r.status == 200 ? r.json()["token"].get<std::string>() : "")}};
  };
  httplib::Headers bearer = session();
  auto chunk = [&](int64_t i) {
    return api().Do("GET", "/api/v1/recipient/" + box + "/files/" + file + "/chunks/" + std::to_string(i), "", bearer,
                    "");
  };
  Resp c0 = chunk(0), c1 = chunk(1);
  ASSERT_EQ(c0.status, 200);
  ASSERT_EQ(c1.status, 200);
  EXPECT_TRUE(c0.body == Sealed(plain, 0, 'p'));
  EXPECT_TRUE(c1.body == Sealed(plain, 1, 'q'));

  // After a restart the chunks still come from the blob.
  Start(AzureOptions());
  bearer = session();
  EXPECT_TRUE(chunk(1).body == Sealed(plain, 1, 'q'));

  ASSERT_EQ(api().Post("/api/v1/boxes/" + box + "/revoke", json::Ordered::object()).status, 200);
  EXPECT_FALSE(BlobOf(box, file));
  EXPECT_EQ(chunk(0).status, 410);
}

}  // namespace
}  // namespace zelvo::devserver::testing
