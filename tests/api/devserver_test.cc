// The client against the development service, run in-process on a free
// port: every operation over real HTTP, with real uploads in both modes.
#include <gtest/gtest.h>

#include "api/client.h"
#include "base/random.h"
#include "devserver/server.h"
#include "net/curl_transport.h"
#include "support/matchers.h"
#include "support/tempdir.h"

namespace zelvo::api {
namespace {

using namespace std::chrono_literals;

// Plaintext bytes in a full chunk. Sealing adds a 16-byte tag, so a full sealed chunk is 4'194'320
// bytes.
constexpr int64_t kChunk = 4'194'304;
const std::string kAlice = "alice@zelvo.test";
const std::string kBob = "bob@example.nl";

// Stand-ins for the sealed chunks of a file of `plain` bytes: the service
// only checks their lengths (each chunk's plaintext and its 16-byte tag).
std::vector<std::string> sealedChunks(int64_t plain) {
  std::vector<std::string> out;
  // `off == 0` lets the loop run once even for an empty file, which yields one chunk holding just
  // the 16-byte tag. For kChunk + 10 it yields two, of 4'194'320 and 26 bytes.
  for (int64_t off = 0; off == 0 || off < plain; off += kChunk) {
    // The letter comes from the chunk's position ('a', 'b', ...), so neighbouring chunks differ in
    // content.
    out.emplace_back(static_cast<size_t>(std::min(kChunk, plain - off) + 16), static_cast<char>('a' + out.size()));
  }
  return out;
}
// Counts the chunks by building them, then adds 16 bytes for each: 5 gives 21, and kChunk + 10
// gives 4'194'314 + 32 = 4'194'346.
int64_t cipherSize(int64_t plain) { return plain + 16 * static_cast<int64_t>(sealedChunks(plain).size()); }

// The span only points into the caller's string, which must outlive it. A temporary is fine within
// a single call expression, since it lives until that expression ends.
std::span<const uint8_t> bytes(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

// EXPECT_OK, because gtest's ASSERT macros need a function returning void. When no id can be made
// the test is marked failed and goes on with an empty one.
std::string newID() {
  auto id = NewUUID();
  EXPECT_OK(id);
  return id ? *id : "";
}

// Each test calls start() first: until then srv_ and c_ are null. Members are destroyed in reverse
// order, so the client goes before the server, and the server before the transport and the
// directory it was given.
class DevServerTest : public ::testing::Test {
 protected:
  // The server has to run before the client can be made, since the client needs the URL with the
  // port. A failed ASSERT here leaves only this function, not the test that called it.
  void start(devserver::UploadSettings upload) {
    devserver::Options o;
    o.dataDir = dir_.path();
    o.upload = upload;
    auto s = devserver::Server::Start(std::move(o));
    ASSERT_OK(s);
    srv_ = std::move(*s);
    auto c = New(srv_->URL(), [](const Context&) -> Result<std::string> { return "dev:" + kAlice; }, hc_,
                 "Zelvo-Desktop/test");
    ASSERT_OK(c);
    c_ = *c;
  }

  // A development switch of the service, such as its faults.
  void dev(const std::string& path, const std::string& body) {
    // Goes straight through the transport instead of the client, so no token is attached here and
    // the body is sent as written. `body` outlives the synchronous RoundTrip, so the span stays
    // valid.
    net::Request req;
    req.method = "POST";
    req.url = srv_->URL() + path;
    req.headers.Set("Content-Type", "application/json");
    req.SetBody(bytes(body));
    auto r = hc_->RoundTrip(Background(), req);
    ASSERT_OK(r);
    // Integer division accepts the whole 2xx range: 204 / 100 is 2, 404 / 100 is 4.
    ASSERT_EQ(r->status / 100, 2) << r->Text();
  }

  // Returns a copy. When AsError finds no Error in `e`, the test is marked failed and a default
  // Error comes back, so callers can compare fields without a null check.
  Error errorOf(const Err& e) {
    const Error* rec = AsError(e);
    EXPECT_NE(rec, nullptr) << e.Text();
    return rec ? *rec : Error{};
  }

  // The caller picks the box id, not the service. It is returned even if creation failed, in which
  // case the test is already marked failed and later calls will probably fail too.
  std::string newBox() {
    std::string id = newID();
    auto b = c_->CreateBox(Background(), id, kBob, Time::Now().Add(24h));
    EXPECT_OK(b);
    return id;
  }

  testing::TempDir dir_;
  std::shared_ptr<net::Transport> hc_ = net::NewCurlTransport();
  std::unique_ptr<devserver::Server> srv_;
  std::shared_ptr<Client> c_;
};

// One box goes from creation to deletion, and later steps lean on earlier ones: sharing passes the
// manifest version *v2, and revoking needs the shared box.
TEST_F(DevServerTest, BoxLifecycleWithABlocksUpload) {
  start({});
  const Context bg = Background();
  auto cfg = c_->Config(bg);
  ASSERT_OK(cfg);
  EXPECT_EQ(cfg->AuthMode, "dev");
  auto me = c_->Me(bg);
  ASSERT_OK(me);
  EXPECT_EQ(me->Email, kAlice);

  const std::string box = newBox();
  auto got = c_->Box(bg, box);
  ASSERT_OK(got);
  EXPECT_EQ(got->Status, "open");
  EXPECT_EQ(got->RecipientEmail, kBob);
  auto list = c_->ListBoxes(bg);
  ASSERT_OK(list);
  // ASSERT, because the next line indexes the list. One entry is expected since the fixture gives
  // each test a server and directory of its own.
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].ID, box);

  // Manifest: none yet, created, replaced, and a stale write refused.
  auto m = c_->Manifest(bg, box);
  ASSERT_OK(m);
  EXPECT_FALSE(m->Found);
  // Each write names the version it replaces, and 0 goes with a manifest that doesn't exist yet.
  auto v1 = c_->PutManifest(bg, box, bytes("sealed manifest 1"), 0);
  ASSERT_OK(v1);
  auto v2 = c_->PutManifest(bg, box, bytes("sealed manifest 2"), *v1);
  ASSERT_OK(v2);
  EXPECT_GT(*v2, *v1);
  // *v1 was replaced by the second write, so the precondition fails with 412. Reading the manifest
  // back below shows that "late" didn't overwrite anything.
  EXPECT_EQ(errorOf(ErrOf(c_->PutManifest(bg, box, bytes("late"), *v1))).Status, 412);
  m = c_->Manifest(bg, box);
  // `m &&` comes first so that a failed Result is never dereferenced.
  ASSERT_TRUE(m && m->Found);
  EXPECT_EQ(m->Version, *v2);
  EXPECT_EQ(std::string(m->Bytes.begin(), m->Bytes.end()), "sealed manifest 2");

  // A file of two chunks in blocks mode; completion first finds one missing.
  const std::string file = newID();
  const int64_t plain = kChunk + 10;
  auto chunks = sealedChunks(plain);
  auto t = c_->RegisterFile(bg, box, file, 2, cipherSize(plain));
  ASSERT_OK(t);
  EXPECT_EQ(t->Upload.Mode, UploadMode::Blocks);
  ASSERT_FALSE(t->URLTemplate.empty());
  ASSERT_OK(c_->PutBlock(bg, t->URLTemplate, 0, bytes(chunks[0])));
  // Only chunk 0 is stored, so the answer lists index 1 as missing. The refusal leaves the upload
  // open: after block 1 the same call succeeds.
  Error incomplete = errorOf(c_->CompleteFile(bg, box, file));
  EXPECT_EQ(incomplete.Code, "incomplete");
  EXPECT_EQ(incomplete.Missing, std::vector<int64_t>{1});
  ASSERT_OK(c_->PutBlock(bg, t->URLTemplate, 1, bytes(chunks[1])));
  Err done = c_->CompleteFile(bg, box, file);
  ASSERT_OK(done);
  // Registering the same id with the same count and size is no conflict; it reports what is
  // already stored, which is what a resumed upload needs.
  auto again = c_->RegisterFile(bg, box, file, 2, cipherSize(plain));
  ASSERT_OK(again);
  EXPECT_TRUE(again->URLTemplate.empty());  // nothing left to upload
  EXPECT_EQ(again->UploadedChunks, (std::vector<int64_t>{0, 1}));

  // A second file registered and deleted again.
  const std::string dropped = newID();
  ASSERT_OK(c_->RegisterFile(bg, box, dropped, 1, cipherSize(5)));
  Err del = c_->DeleteFile(bg, box, dropped);
  ASSERT_OK(del);

  // Sharing checks the recipients, then the box is shared and revoked.
  EXPECT_EQ(errorOf(ErrOf(c_->Share(bg, box, *v2, 1, {}))).Code, "recipients_changed");
  auto shared = c_->Share(bg, box, *v2, 1, {kBob});
  ASSERT_OK(shared);
  EXPECT_EQ(shared->Status, "shared");
  EXPECT_TRUE(shared->SharedAt);
  auto revoked = c_->Revoke(bg, box);
  ASSERT_OK(revoked);
  EXPECT_EQ(revoked->Status, "revoked");

  Err gone = c_->DeleteBox(bg, box);
  ASSERT_OK(gone);
  EXPECT_EQ(errorOf(ErrOf(c_->Box(bg, box))), (Error{.Status = 404, .Code = "not_found"}));
}

TEST_F(DevServerTest, PartsUpload) {
  // Two chunks to a part turns five chunks into three parts, the last one holding a single chunk.
  start({.mode = "parts", .blocksPerPart = 2});
  const Context bg = Background();
  const std::string box = newBox(), file = newID();
  const int64_t plain = 4 * kChunk + 5;  // five chunks in parts of two: 0-1, 2-3, 4
  auto chunks = sealedChunks(plain);
  auto t = c_->RegisterFile(bg, box, file, 5, cipherSize(plain));
  ASSERT_OK(t);
  ASSERT_EQ(t->Upload.Mode, UploadMode::Parts);
  EXPECT_EQ(t->Upload.BlocksPerPart, 2);
  EXPECT_EQ(t->Upload.Parts, 3);

  std::vector<int64_t> wanted = {0, 1, 2};
  auto urls = c_->PartURLs(bg, box, file, wanted);
  ASSERT_OK(urls);
  ASSERT_EQ(urls->URLs.size(), 3u);
  for (const auto& p : urls->URLs) {
    std::vector<std::span<const uint8_t>> part;
    // The chunk range follows from p.Part, not from the position in the answer, so the URLs may
    // come in another order. Part 2 runs from 4 to min(5, 6) = 5, which is chunk 4 alone.
    for (int64_t i = p.Part * 2; i < std::min<int64_t>(5, p.Part * 2 + 2); ++i) {
      part.push_back(bytes(chunks[static_cast<size_t>(i)]));
    }
    Err e = c_->PutPart(bg, p.URL, part);
    ASSERT_OK(e) << "part " << p.Part;
  }
  Err done = c_->CompleteFile(bg, box, file);
  ASSERT_OK(done);
  // In parts mode a finished file shows in Upload.Complete, where the blocks test looks for an
  // empty template. After that no more part URLs are handed out.
  auto again = c_->RegisterFile(bg, box, file, 5, cipherSize(plain));
  ASSERT_OK(again);
  EXPECT_TRUE(again->Upload.Complete);
  EXPECT_EQ(errorOf(ErrOf(c_->PartURLs(bg, box, file, wanted))).Code, "upload_closed");
}

TEST_F(DevServerTest, RefusalsCarryStatusCodeAndRetryAfter) {
  start({});
  const Context bg = Background();
  const std::string box = newBox(), file = newID();
  auto t = c_->RegisterFile(bg, box, file, 1, cipherSize(5));
  ASSERT_OK(t);
  // The two raw literals join into one JSON text. Each fault fires once, so the first block upload
  // and the first Me() fail and a repeat gets through.
  dev("/_dev/faults", R"({"faults":[{"route":"storage.block","status":503,"retryAfter":"2","times":1},)"
                      R"({"route":"me","status":429,"retryAfter":"7","times":1}]})");
  Error storage = errorOf(c_->PutBlock(bg, t->URLTemplate, 0, bytes(sealedChunks(5)[0])));
  // Failures from storage carry the code "upload_failed" whatever the status, while the 429 from
  // the API below keeps a code of its own.
  EXPECT_EQ(storage, (Error{.Status = 503, .Code = "upload_failed", .RetryAfter = 2s}));
  EXPECT_TRUE(storage.Transient());
  Error me = errorOf(ErrOf(c_->Me(bg)));
  EXPECT_EQ(me, (Error{.Status = 429, .Code = "rate_limited", .RetryAfter = 7s}));
  EXPECT_OK(c_->PutBlock(bg, t->URLTemplate, 0, bytes(sealedChunks(5)[0])));  // the faults are spent

  // A second client on the same transport whose token lacks the "dev:" form, so only the token can
  // explain the 401.
  auto stranger = New(srv_->URL(), [](const Context&) -> Result<std::string> { return std::string("nobody"); }, hc_);
  ASSERT_OK(stranger);
  EXPECT_EQ(errorOf(ErrOf((*stranger)->Me(bg))), (Error{.Status = 401, .Code = "unauthorized"}));
  // Back on the client with the valid token, so the malformed id is what gets refused.
  EXPECT_EQ(errorOf(ErrOf(c_->CreateBox(bg, "NOT-A-UUID", kBob, Time::Now().Add(24h)))).Code, "invalid_id");
}

}  // namespace
}  // namespace zelvo::api
