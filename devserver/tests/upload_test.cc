// Files: tickets in blocks and parts mode, storage, completion, share and revoke.
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "devserver/util.h"
#include "fixture.h"
#include "support/matchers.h"

namespace zelvo::devserver::testing {
namespace {

using UploadTest = DevServerTest;

constexpr int64_t kMiB = 1 << 20;

TEST(BlockIndex, ReadsOnlyTheCanonicalBlockId) {
  EXPECT_EQ(BlockIDOf(0), "MDAwMDAwMDA=");
  EXPECT_EQ(BlockIDOf(42), "MDAwMDAwNDI=");
  for (int64_t i : {int64_t{0}, int64_t{7}, int64_t{42}, int64_t{99999999}}) EXPECT_EQ(BlockIndex(BlockIDOf(i)), i);
  for (std::string bad : {"", "MDAwMDAwMDA", "MDAwMDAwMDA==", "MDAwMDAwMDB=", "YWFhYWFhYWE=", "MDAwMDAwMDAw"}) {
    EXPECT_FALSE(BlockIndex(bad)) << bad;
  }
}

TEST_F(UploadTest, BlocksTicketUploadAndCompletion) {
  std::string box = CreateBox(), file = NewID();
  Resp t = Register(box, file, 10);
  ASSERT_EQ(t.status, 200) << t.body;
  auto ticket = t.json();
  std::string tmpl = ticket["urlTemplate"];
  EXPECT_EQ(tmpl.rfind(server_->URL() + "/", 0), 0u) << tmpl;
  EXPECT_EQ(tmpl.find("{blockId}"), tmpl.rfind("{blockId}"));
  EXPECT_NE(tmpl.find("{blockId}"), std::string::npos);
  EXPECT_EQ(ticket["upload"]["mode"], "blocks");
  EXPECT_TRUE(ticket["uploadedChunks"].empty());
  auto expires = Time::Parse(ticket["expiresAt"].get<std::string>());
  ASSERT_OK(expires);
  EXPECT_GT(*expires, Time::Now());

  EXPECT_EQ(api().PutURL(BlockURL(tmpl, 0), Sealed(10, 0)).status, 201);
  // The unescaped "=" is read the same way.
  std::string raw = tmpl;
  raw.replace(raw.find("{blockId}"), 9, BlockIDOf(0));
  EXPECT_EQ(api().PutURL(raw, Sealed(10, 0)).status, 201);

  Resp again = Register(box, file, 10);
  ASSERT_EQ(again.status, 200);
  EXPECT_EQ(Ints(again.json()["uploadedChunks"]), std::vector<int64_t>{0});
  EXPECT_NE(again.json()["urlTemplate"], tmpl);  // a fresh credential

  Resp done = Complete(box, file);
  ASSERT_EQ(done.status, 200) << done.body;
  EXPECT_EQ(done.json()["status"], "complete");
  EXPECT_EQ(Complete(box, file).status, 200);  // completing twice is fine

  Resp after = Register(box, file, 10);
  EXPECT_EQ(after.json()["urlTemplate"], "");
  EXPECT_EQ(Ints(after.json()["uploadedChunks"]), std::vector<int64_t>{0});
  EXPECT_EQ(api().PutURL(BlockURL(tmpl, 0), Sealed(10, 0)).status, 403);  // nothing more is taken

  auto b = api().Get("/api/v1/boxes/" + box).json();
  EXPECT_EQ(b["fileCount"], 1);
  EXPECT_EQ(b["totalBytes"], 10);
  ASSERT_EQ(b["files"].size(), 1u);
  EXPECT_EQ(b["files"][0]["fileId"], file);
  EXPECT_EQ(b["files"][0]["chunks"], 1);
  EXPECT_EQ(b["files"][0]["cipherSize"], 26);
  EXPECT_EQ(b["files"][0]["status"], "complete");
}

TEST_F(UploadTest, RegisterChecksTheFileAndTheLimits) {
  std::string box = CreateBox(), known = NewID();
  ASSERT_EQ(Register(box, known, 10).status, 200);
  auto body = [](std::string id, int64_t chunks, int64_t cipher, json::Ordered modes) {
    return Obj({{"fileId", id}, {"chunks", chunks}, {"cipherSize", cipher}, {"uploadModes", modes}});
  };
  json::Ordered both = json::Ordered::array({"blocks", "parts"});
  int64_t gib = int64_t{1} << 30;
  struct Case {
    std::string name;
    json::Ordered body;
    int status;
    std::string code;
  } cases[] = {
      {"upper-case id", body("A" + NewID().substr(1), 1, 26, both), 400, "invalid_file_id"},
      {"no chunks", body(NewID(), 0, 0, both), 400, "invalid_chunks"},
      {"too many chunks", body(NewID(), 100000001, 100000001 * 16, both), 400, "invalid_chunks"},
      {"size beyond its chunks", body(NewID(), 1, 4 * kMiB + 17, both), 400, "invalid_size"},
      {"size short of its chunks", body(NewID(), 2, 4 * kMiB + 32, both), 400, "invalid_size"},
      {"cipher smaller than the tags", body(NewID(), 1, 15, both), 400, "invalid_size"},
      {"same id, other size", body(known, 1, 27, both), 409, "file_conflict"},
      {"only parts offered", body(NewID(), 1, 26, json::Ordered::array({"parts"})), 400, "invalid_upload_mode"},
      {"file over the limit", body(NewID(), ChunkCount(gib + 1), CipherSizeOf(gib + 1), both), 413, "limit_exceeded"},
  };
  for (const auto& c : cases) {
    Resp r = api().Post("/api/v1/boxes/" + box + "/files", c.body);
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body;
    EXPECT_EQ(r.error(), c.code) << c.name;
  }
  // The box limit counts every registered file.
  ASSERT_EQ(Register(box, NewID(), gib).status, 200);
  EXPECT_EQ(Register(box, NewID(), gib).error(), "limit_exceeded");  // 10 bytes are already there
  EXPECT_EQ(Register(NewID(), NewID(), 10).status, 404);
  EXPECT_EQ(api().Get("/api/v1/boxes/" + box).json()["fileCount"], 2);
}

TEST_F(UploadTest, StorageChecksCredentialBlockIdAndLength) {
  std::string box = CreateBox(), file = NewID();
  int64_t plain = 4 * kMiB + 10;  // two chunks
  std::string tmpl = Register(box, file, plain).json()["urlTemplate"];
  std::string other = NewID();
  std::string wrongFile = tmpl;
  wrongFile.replace(wrongFile.find(file), file.size(), other);
  std::string badToken = tmpl;
  badToken[badToken.find("t=") + 2] ^= 1;
  std::string noToken = tmpl;
  noToken.replace(noToken.find("t="), 2, "x=");
  struct Case {
    std::string name;
    std::string url;
    size_t size;
    int status;
    std::string code;
  } cases[] = {
      {"other credential", BlockURL(badToken, 0), 100, 403, "ticket_invalid"},
      {"no credential", BlockURL(noToken, 0), 100, 401, "no_credential"},
      {"unknown file", BlockURL(wrongFile, 0), 100, 404, "not_found"},
      {"index past the file", BlockURL(tmpl, 2), 100, 400, "invalid_block_id"},
      {"not a block id", tmpl.substr(0, tmpl.find("{blockId}")) + "MDAwMDAwMDB%3D", 100, 400, "invalid_block_id"},
      {"shorter than a tag", BlockURL(tmpl, 1), 15, 400, "invalid_block"},
      {"longer than a sealed chunk", BlockURL(tmpl, 0), 4 * kMiB + 17, 400, "invalid_block"},
      {"a full chunk", BlockURL(tmpl, 0), 4 * kMiB + 16, 201, ""},
  };
  for (const auto& c : cases) {
    Resp r = api().PutURL(c.url, std::string(c.size, 'x'));
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body;
    EXPECT_EQ(r.error(), c.code) << c.name;
  }
  EXPECT_EQ(Ints(Register(box, file, plain).json()["uploadedChunks"]), std::vector<int64_t>{0});
}

TEST_F(UploadTest, TicketsExpireAndRegisteringAgainRenewsThem) {
  ASSERT_EQ(api().Post("/_dev/settings", Obj({{"ticketTtlSeconds", 60}}), "").status, 200);
  std::string box = CreateBox(), file = NewID();
  Resp t = Register(box, file, 10);
  auto expires = *Time::Parse(t.json()["expiresAt"].get<std::string>());
  EXPECT_LE(expires, Time::Now().Add(std::chrono::seconds(61)));
  std::string old = t.json()["urlTemplate"];

  ASSERT_EQ(api().Post("/_dev/clock", Obj({{"advanceSeconds", 61}}), "").status, 200);
  Resp late = api().PutURL(BlockURL(old, 0), Sealed(10, 0));
  EXPECT_EQ(late.status, 403);
  EXPECT_EQ(late.error(), "ticket_expired");

  std::string fresh = Register(box, file, 10).json()["urlTemplate"];
  EXPECT_EQ(api().PutURL(BlockURL(fresh, 0), Sealed(10, 0)).status, 201);
  EXPECT_EQ(Complete(box, file).status, 200);
}

TEST_F(UploadTest, ConcurrentBlockUploadsToOneFile) {
  std::string box = CreateBox(), file = NewID();
  int64_t plain = 5 * 4 * kMiB + 100;  // six chunks, the last one short
  std::string tmpl = Register(box, file, plain).json()["urlTemplate"];
  std::string second = Register(box, file, plain).json()["urlTemplate"];  // another worker's ticket

  // Every chunk twice at the same moment, under both credentials.
  std::vector<int> status(12, 0);
  std::vector<std::thread> threads;
  for (int k = 0; k < 12; ++k) {
    threads.emplace_back([&, k] {
      int64_t i = k % 6;
      status[k] = api().PutURL(BlockURL(k < 6 ? tmpl : second, i), Sealed(plain, i, static_cast<char>('a' + i))).status;
    });
  }
  for (auto& t : threads) t.join();
  for (int k = 0; k < 12; ++k) EXPECT_EQ(status[k], 201) << "put " << k;

  EXPECT_EQ(Ints(Register(box, file, plain).json()["uploadedChunks"]), (std::vector<int64_t>{0, 1, 2, 3, 4, 5}));
  Resp done = Complete(box, file);
  EXPECT_EQ(done.status, 200) << done.body;

  // What was recorded is what is on disk: a restart finds it whole.
  Start();
  auto b = api().Get("/api/v1/boxes/" + box).json();
  EXPECT_EQ(b["files"][0]["status"], "complete");
}

TEST_F(UploadTest, CompletionNamesMissingChunksAndWrongSizes) {
  std::string box = CreateBox();
  int64_t plain = 2 * 4 * kMiB + 5;  // three chunks

  std::string gap = NewID();
  std::string tmpl = Register(box, gap, plain).json()["urlTemplate"];
  ASSERT_EQ(api().PutURL(BlockURL(tmpl, 0), Sealed(plain, 0)).status, 201);
  ASSERT_EQ(api().PutURL(BlockURL(tmpl, 2), Sealed(plain, 2)).status, 201);
  Resp incomplete = Complete(box, gap);
  EXPECT_EQ(incomplete.status, 409);
  EXPECT_EQ(incomplete.error(), "incomplete");
  EXPECT_EQ(Ints(incomplete.json()["missing"]), std::vector<int64_t>{1});
  ASSERT_EQ(api().PutURL(BlockURL(tmpl, 1), Sealed(plain, 1)).status, 201);
  EXPECT_EQ(Complete(box, gap).status, 200);

  // Chunk 1 is full length although it should be the short last one.
  std::string wrong = NewID();
  int64_t two = 4 * kMiB + 5;
  tmpl = Register(box, wrong, two).json()["urlTemplate"];
  ASSERT_EQ(api().PutURL(BlockURL(tmpl, 0), Sealed(two, 0)).status, 201);
  ASSERT_EQ(api().PutURL(BlockURL(tmpl, 1), Sealed(two, 0)).status, 201);
  Resp mismatch = Complete(box, wrong);
  EXPECT_EQ(mismatch.status, 409);
  EXPECT_EQ(mismatch.error(), "size_mismatch");
  EXPECT_TRUE(Register(box, wrong, two).json()["uploadedChunks"].empty());  // everything goes again
  ASSERT_EQ(api().PutURL(BlockURL(tmpl, 0), Sealed(two, 0)).status, 201);
  ASSERT_EQ(api().PutURL(BlockURL(tmpl, 1), Sealed(two, 1)).status, 201);
  EXPECT_EQ(Complete(box, wrong).status, 200);

  EXPECT_EQ(Complete(box, NewID()).status, 404);
}

// Completion compares what was put with what the disk holds, without
// reading the bytes back: a piece removed, cut short or grown behind the
// service's back is asked again.
TEST_F(UploadTest, CompletionFindsPiecesChangedOnDisk) {
  const struct {
    const char* name;
    std::function<bool(const std::string& path)> change;
  } cases[] = {
      {"removed", [](const std::string& path) { return ::unlink(path.c_str()) == 0; }},
      {"cut short", [](const std::string& path) { return ::truncate(path.c_str(), 20) == 0; }},
      {"grown", [](const std::string& path) {
         FILE* f = std::fopen(path.c_str(), "ab");
         bool ok = f && std::fputc('!', f) != EOF;
         return f && std::fclose(f) == 0 && ok;
       }},
  };
  int64_t plain = 4 * kMiB + 10;  // two chunks
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string box = CreateBox(), file = NewID();
    std::string tmpl = Register(box, file, plain).json()["urlTemplate"];
    ASSERT_EQ(api().PutURL(BlockURL(tmpl, 0), Sealed(plain, 0)).status, 201);
    ASSERT_EQ(api().PutURL(BlockURL(tmpl, 1), Sealed(plain, 1)).status, 201);
    ASSERT_TRUE(c.change(dir_.path() + "/data/boxes/" + box + "/files/" + file + "/b1"));
    Resp r = Complete(box, file);
    EXPECT_EQ(r.error(), "incomplete");
    EXPECT_EQ(Ints(r.json()["missing"]), std::vector<int64_t>{1});
    EXPECT_EQ(Ints(Register(box, file, plain).json()["uploadedChunks"]), std::vector<int64_t>{0});
    ASSERT_EQ(api().PutURL(BlockURL(tmpl, 1), Sealed(plain, 1)).status, 201);
    EXPECT_EQ(Complete(box, file).status, 200);
  }
}

TEST_F(UploadTest, PartsModeHandsOutPartURLsInBatches) {
  ASSERT_EQ(api().Post("/_dev/settings", Obj({{"mode", "parts"}, {"blocksPerPart", 3}}), "").status, 200);
  std::string box = CreateBox(), file = NewID();
  int64_t plain = 6 * 4 * kMiB + 7;  // seven chunks: parts 0-2, 3-5 and 6
  Resp t = Register(box, file, plain);
  ASSERT_EQ(t.status, 200) << t.body;
  auto up = t.json()["upload"];
  EXPECT_EQ(t.json()["urlTemplate"], "");
  EXPECT_EQ(up["mode"], "parts");
  EXPECT_EQ(up["blocksPerPart"], 3);
  EXPECT_EQ(up["parts"], 3);
  EXPECT_EQ(up["complete"], false);
  ASSERT_EQ(up["urls"].size(), 3u);
  std::map<int64_t, std::string> url;
  for (const auto& u : up["urls"]) url[u["part"]] = u["url"];

  auto part = [&](int64_t n) {
    std::string body;
    for (int64_t i = n * 3; i < std::min<int64_t>(7, n * 3 + 3); ++i) body += Sealed(plain, i);
    return body;
  };
  ASSERT_EQ(api().PutURL(url[0], part(0)).status, 201);
  ASSERT_EQ(api().PutURL(url[2], part(2)).status, 201);
  EXPECT_EQ(api().PutURL(url[1], std::string(15, 'x')).error(), "invalid_part");

  Resp again = Register(box, file, plain);
  EXPECT_EQ(Ints(again.json()["uploadedChunks"]), (std::vector<int64_t>{0, 1, 2, 6}));
  ASSERT_EQ(again.json()["upload"]["urls"].size(), 1u);
  EXPECT_EQ(again.json()["upload"]["urls"][0]["part"], 1);
  Resp incomplete = Complete(box, file);
  EXPECT_EQ(Ints(incomplete.json()["missing"]), (std::vector<int64_t>{3, 4, 5}));

  Resp urls = api().Post("/api/v1/boxes/" + box + "/files/" + file + "/parts", Obj({{"parts", json::Ordered::array({1})}}));
  ASSERT_EQ(urls.status, 200) << urls.body;
  ASSERT_EQ(urls.json()["urls"].size(), 1u);
  EXPECT_OK(Time::Parse(urls.json()["expiresAt"].get<std::string>()));
  ASSERT_EQ(api().PutURL(urls.json()["urls"][0]["url"], part(1)).status, 201);
  EXPECT_EQ(Complete(box, file).status, 200);

  Resp done = Register(box, file, plain);
  EXPECT_EQ(done.json()["upload"]["complete"], true);
  EXPECT_TRUE(done.json()["upload"]["urls"].empty());
  EXPECT_EQ(Ints(done.json()["uploadedChunks"]).size(), 7u);
  Resp closed = api().Post("/api/v1/boxes/" + box + "/files/" + file + "/parts", Obj({{"parts", json::Ordered::array({0})}}));
  EXPECT_EQ(closed.status, 409);
  EXPECT_EQ(closed.error(), "upload_closed");
}

TEST_F(UploadTest, PartURLRequestsAreBoundedAndChecked) {
  ASSERT_EQ(api().Post("/_dev/settings", Obj({{"mode", "parts"}, {"blocksPerPart", 2}}), "").status, 200);
  std::string box = CreateBox(), file = NewID();
  int64_t plain = 80 * 4 * kMiB;  // 40 parts; nothing is uploaded
  Resp t = Register(box, file, plain);
  ASSERT_EQ(t.json()["upload"]["parts"], 40);
  EXPECT_EQ(t.json()["upload"]["urls"].size(), 16u);

  auto ask = [&](std::vector<int64_t> parts) {
    json::Ordered list = json::Ordered::array();
    for (int64_t p : parts) list.push_back(p);
    return api().Post("/api/v1/boxes/" + box + "/files/" + file + "/parts", Obj({{"parts", list}}));
  };
  std::vector<int64_t> all;
  for (int64_t p = 0; p < 40; ++p) all.push_back(p);
  Resp forty = ask(all);
  ASSERT_EQ(forty.status, 200);
  EXPECT_EQ(forty.json()["urls"].size(), 40u);
  std::vector<int64_t> tooMany(65, 1);
  EXPECT_EQ(ask(tooMany).error(), "invalid_parts");
  EXPECT_EQ(ask({}).error(), "invalid_parts");
  EXPECT_EQ(ask({3, 40}).error(), "invalid_parts");
  EXPECT_EQ(api().Post("/api/v1/boxes/" + box + "/files/" + NewID() + "/parts", Obj({{"parts", json::Ordered::array({0})}})).status, 404);
}

TEST_F(UploadTest, TheModeIsASettingFixedPerFile) {
  std::string box = CreateBox(), early = NewID(), late = NewID();
  ASSERT_EQ(Register(box, early, 10).json()["upload"]["mode"], "blocks");
  ASSERT_EQ(api().Post("/_dev/settings", Obj({{"mode", "parts"}}), "").json()["mode"], "parts");
  EXPECT_EQ(Register(box, late, 10).json()["upload"]["mode"], "parts");
  EXPECT_EQ(Register(box, early, 10).json()["upload"]["mode"], "blocks");
  EXPECT_EQ(Register(box, NewID(), 10, json::Ordered::array({"blocks"})).error(), "invalid_upload_mode");
  EXPECT_EQ(api().Post("/_dev/settings", Obj({{"mode", "chunks"}}), "").status, 400);
}

TEST_F(UploadTest, ShareChecksVersionCountRecipientsAndCompleteness) {
  std::string box = CreateBox(), file = NewID();
  ASSERT_EQ(PutManifest(box, "m1", {{"If-None-Match", "*"}}).status, 200);
  Resp t = Register(box, file, 10);
  std::string tmpl = t.json()["urlTemplate"];
  auto share = [&](int64_t version, int64_t count, json::Ordered recipients) {
    return api().Post("/api/v1/boxes/" + box + "/share",
                      Obj({{"manifestVersion", version}, {"fileCount", count}, {"recipients", recipients}}));
  };
  auto one = [](std::string r) { return json::Ordered::array({r}); };

  EXPECT_EQ(share(1, 1, one(kBob)).error(), "not_ready");  // the file is not complete yet
  ASSERT_EQ(api().PutURL(BlockURL(tmpl, 0), Sealed(10, 0)).status, 201);
  ASSERT_EQ(Complete(box, file).status, 200);

  struct Case {
    std::string name;
    int64_t version, count;
    json::Ordered recipients;
    std::string code;
  } cases[] = {
      {"stale version", 2, 1, one(kBob), "version_conflict"},
      {"another recipient", 1, 1, one("carol@example.nl"), "recipients_changed"},
      {"one more recipient", 1, 1, json::Ordered::array({kBob, "carol@example.nl"}), "recipients_changed"},
      {"no recipient", 1, 1, json::Ordered::array(), "recipients_changed"},
      {"another file count", 1, 2, one(kBob), "not_ready"},
  };
  for (const auto& c : cases) {
    Resp r = share(c.version, c.count, c.recipients);
    EXPECT_EQ(r.status, 409) << c.name;
    EXPECT_EQ(r.error(), c.code) << c.name;
  }
  EXPECT_EQ(api().Get("/api/v1/boxes/" + box).json()["status"], "open");

  Resp shared = share(1, 1, one(" Bob@Example.NL "));
  ASSERT_EQ(shared.status, 200) << shared.body;
  EXPECT_EQ(shared.json()["status"], "shared");
  EXPECT_OK(Time::Parse(shared.json()["sharedAt"].get<std::string>()));

  // Nothing changes a shared box any more.
  EXPECT_EQ(share(1, 1, one(kBob)).error(), "box_not_open");
  EXPECT_EQ(PutManifest(box, "m2", {{"If-Match", "\"1\""}}).error(), "box_not_open");
  EXPECT_EQ(Register(box, NewID(), 10).error(), "box_not_open");
  EXPECT_EQ(api().Delete("/api/v1/boxes/" + box + "/files/" + file).error(), "box_not_open");

  // A box without a manifest or without files is never ready.
  std::string empty = CreateBox();
  EXPECT_EQ(api().Post("/api/v1/boxes/" + empty + "/share", Obj({{"manifestVersion", 0}, {"fileCount", 0}, {"recipients", one(kBob)}})).error(), "not_ready");
  ASSERT_EQ(PutManifest(empty, "m1", {{"If-None-Match", "*"}}).status, 200);
  EXPECT_EQ(api().Post("/api/v1/boxes/" + empty + "/share", Obj({{"manifestVersion", 1}, {"fileCount", 0}, {"recipients", one(kBob)}})).error(), "not_ready");
}

TEST_F(UploadTest, RevokeEndsASharedBox) {
  std::string box = CreateBox(), file = NewID();
  ASSERT_EQ(PutManifest(box, "m1", {{"If-None-Match", "*"}}).status, 200);
  UploadAll(box, file, 10);
  ASSERT_EQ(Complete(box, file).status, 200);

  Resp early = api().Post("/api/v1/boxes/" + box + "/revoke", json::Ordered::object());
  EXPECT_EQ(early.status, 409);
  EXPECT_EQ(early.error(), "not_shared");

  ASSERT_EQ(api().Post("/api/v1/boxes/" + box + "/share",
                       Obj({{"manifestVersion", 1}, {"fileCount", 1}, {"recipients", json::Ordered::array({kBob})}}))
                .status,
            200);
  Resp revoked = api().Post("/api/v1/boxes/" + box + "/revoke", json::Ordered::object());
  ASSERT_EQ(revoked.status, 200);
  EXPECT_EQ(revoked.json()["status"], "revoked");
  EXPECT_EQ(api().Post("/api/v1/boxes/" + box + "/revoke", json::Ordered::object()).json()["status"], "revoked");
  EXPECT_EQ(api().Get("/api/v1/boxes/" + box).json()["status"], "revoked");
  EXPECT_EQ(api().Post("/api/v1/boxes/" + NewID() + "/revoke", json::Ordered::object()).status, 404);
}

// Registrations, uploads, completions and deletions survive restarts, also
// once the journal has grown past its bound and been folded into the box's
// record.
TEST_F(UploadTest, TheJournalFoldedIntoTheRecordKeepsEverything) {
  std::string box = CreateBox(), done = NewID(), half = NewID(), gone = NewID();
  int64_t plain = 4 * kMiB + 3;  // two chunks
  UploadAll(box, done, plain);
  ASSERT_EQ(Complete(box, done).status, 200);
  std::string tmpl = Register(box, half, plain).json()["urlTemplate"];
  ASSERT_EQ(api().PutURL(BlockURL(tmpl, 0), Sealed(plain, 0)).status, 201);
  ASSERT_EQ(Register(box, gone, 10).status, 200);
  ASSERT_EQ(api().Delete("/api/v1/boxes/" + box + "/files/" + gone).status, 204);

  std::string folder = dir_.path() + "/data/boxes/" + box;
  auto journals = [&] {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(folder)) {
      if (e.path().filename().string().starts_with("journal-")) out.push_back(e.path().filename().string());
    }
    return out;
  };
  auto first = journals();
  ASSERT_EQ(first.size(), 1u);
  // Each registration adds a credential line; a bound on the loop, not on
  // time, in case the journal never folds.
  for (int i = 0; i < 20000 && journals() == first; ++i) {
    Resp t = Register(box, half, plain);
    ASSERT_EQ(t.status, 200) << t.body;
    tmpl = t.json()["urlTemplate"];
  }
  ASSERT_NE(journals(), first) << "the journal was never folded";

  auto check = [&](const std::string& halfStatus) {
    auto b = api().Get("/api/v1/boxes/" + box).json();
    ASSERT_EQ(b["fileCount"], 2);
    EXPECT_EQ(b["files"][0]["fileId"], done);
    EXPECT_EQ(b["files"][0]["status"], "complete");
    EXPECT_EQ(b["files"][1]["fileId"], half);
    EXPECT_EQ(b["files"][1]["status"], halfStatus);
  };
  auto restart = [&] {
    Options o = BaseOptions();
    o.port = server_->Port();  // the tickets name the origin
    Start(o);
  };
  restart();
  check("uploading");
  // The last ticket still works; the chunk stored before the fold is held.
  ASSERT_EQ(api().PutURL(BlockURL(tmpl, 1), Sealed(plain, 1)).status, 201);
  EXPECT_EQ(Ints(Register(box, half, plain).json()["uploadedChunks"]), (std::vector<int64_t>{0, 1}));
  ASSERT_EQ(Complete(box, half).status, 200);
  restart();
  check("complete");
  EXPECT_EQ(journals().size(), 1u);
}

TEST_F(UploadTest, DeletingAFileForgetsItAndItsPieces) {
  std::string box = CreateBox(), file = NewID();
  UploadAll(box, file, 10);
  EXPECT_EQ(api().Delete("/api/v1/boxes/" + box + "/files/" + file).status, 204);
  EXPECT_EQ(api().Get("/api/v1/boxes/" + box).json()["fileCount"], 0);
  EXPECT_EQ(api().Delete("/api/v1/boxes/" + box + "/files/" + file).status, 404);
  // Registered anew it starts from nothing.
  EXPECT_TRUE(Register(box, file, 10).json()["uploadedChunks"].empty());
}

}  // namespace
}  // namespace zelvo::devserver::testing
