// The recipient's side of the service: codes, sessions, lockout and the
// bounded reads of a shared box, over real HTTP with the service's clock
// moved by /_dev/clock.
#include <gtest/gtest.h>

#include "fixture.h"

namespace zelvo::devserver::testing {
namespace {

class RecipientTest : public DevServerTest {
 protected:
  // A box with one file of `plain` bytes whose chunk i is filled with the
  // letter 'a' + i, in the given upload mode; shared unless `share` is false.
  std::string sharedBox(int64_t plain, const std::string& mode, bool share = true) {
    EXPECT_EQ(api().Do("POST", "/_dev/settings", json::Encode(Obj({{"mode", mode}, {"blocksPerPart", 2}})), {}, "").status,
              200);
    std::string box = CreateBox();
    file = NewID();
    Resp t = Register(box, file, plain);
    EXPECT_EQ(t.status, 200) << t.body;
    auto ticket = t.json();
    if (mode == "blocks") {
      std::string tmpl = ticket["urlTemplate"].get<std::string>();
      for (int64_t i = 0; i < ChunkCount(plain); ++i) {
        EXPECT_EQ(api().PutURL(BlockURL(tmpl, i), chunk(plain, i)).status, 201);
      }
    } else {
      EXPECT_EQ(ticket["upload"]["mode"], "parts");
      EXPECT_EQ(ticket["upload"]["urls"].size(), 2u);
      for (const auto& u : ticket["upload"]["urls"]) {
        int64_t part = u["part"].get<int64_t>();
        std::string body;
        for (int64_t i = part * 2; i < std::min(ChunkCount(plain), part * 2 + 2); ++i) body += chunk(plain, i);
        EXPECT_EQ(api().PutURL(u["url"].get<std::string>(), body).status, 201);
      }
    }
    EXPECT_EQ(Complete(box, file).status, 200);
    EXPECT_EQ(PutManifest(box, "sealed manifest", {{"If-None-Match", "*"}}).status, 200);
    if (share) {
      Resp s = api().Post("/api/v1/boxes/" + box + "/share",
                          Obj({{"manifestVersion", 1}, {"fileCount", 1}, {"recipients", json::Ordered::array({kBob})}}));
      EXPECT_EQ(s.status, 200) << s.body;
    }
    return box;
  }
  static std::string chunk(int64_t plain, int64_t i) { return Sealed(plain, i, static_cast<char>('a' + i)); }

  Resp ask(const std::string& box) { return api().Do("POST", "/api/v1/recipient/" + box + "/code", "", {}, ""); }
  std::string liveCode(const std::string& box) {
    Resp r = api().Do("GET", "/_dev/codes/" + box, "", {}, "");
    return r.status == 200 ? r.json()["code"].get<std::string>() : "";
  }
  Resp use(const std::string& box, const std::string& code) {
    return api().Do("POST", "/api/v1/recipient/" + box + "/session", json::Encode(Obj({{"code", code}})), {}, "");
  }
  std::string session(const std::string& box) {
    EXPECT_EQ(ask(box).status, 200);
    Resp r = use(box, liveCode(box));
    EXPECT_EQ(r.status, 200) << r.body;
    return r.status == 200 ? r.json()["token"].get<std::string>() : "";
  }
  Resp read(const std::string& box, const std::string& path, const std::string& token) {
    return api().Do("GET", "/api/v1/recipient/" + box + path, "", {{"Authorization", "Bearer " + token}}, "");
  }
  void advance(int64_t seconds) {
    EXPECT_EQ(api().Do("POST", "/_dev/clock", json::Encode(Obj({{"advanceSeconds", seconds}})), {}, "").status, 200);
  }
  static std::string wrongOf(const std::string& code) { return code == "000000" ? "000001" : "000000"; }

  std::string file;
};

TEST_F(RecipientTest, ChunksComeFromBlocksAndFromParts) {
  const int64_t plain = 2 * kChunkSize + 5;  // three chunks: in parts of two, the second part holds one
  for (std::string mode : {"blocks", "parts"}) {
    SCOPED_TRACE(mode);
    std::string box = sharedBox(plain, mode);
    std::string token = session(box);
    Resp m = read(box, "/manifest", token);
    EXPECT_EQ(m.status, 200);
    EXPECT_EQ(m.body, "sealed manifest");
    for (int64_t i = 0; i < 3; ++i) {
      Resp c = read(box, "/files/" + file + "/chunks/" + std::to_string(i), token);
      ASSERT_EQ(c.status, 200) << i;
      EXPECT_TRUE(c.body == chunk(plain, i)) << "chunk " << i << " has " << c.body.size() << " bytes";
    }
    EXPECT_EQ(read(box, "/files/" + file + "/chunks/3", token).error(), "not_found");
    EXPECT_EQ(read(box, "/files/" + NewID() + "/chunks/0", token).error(), "not_found");
    // No session, another box's, or a made-up one: nothing.
    std::string other = sharedBox(1, "blocks");
    EXPECT_EQ(read(box, "/manifest", session(other)).status, 401);
    EXPECT_EQ(read(box, "/manifest", std::string(64, '0')).status, 401);
    EXPECT_EQ(api().Do("GET", "/api/v1/recipient/" + box + "/manifest", "", {}, "").status, 401);
  }
}

TEST_F(RecipientTest, OnlyASharedBoxAnswersAndARevokedOneStopsAtOnce) {
  std::string open = sharedBox(10, "blocks", /*share=*/false);
  EXPECT_EQ(ask(open).error(), "not_found");
  EXPECT_EQ(ask(NewID()).error(), "not_found");
  EXPECT_EQ(ask("not-an-id").error(), "not_found");

  std::string box = sharedBox(10, "blocks");
  std::string token = session(box);
  ASSERT_EQ(read(box, "/manifest", token).status, 200);
  ASSERT_EQ(api().Post("/api/v1/boxes/" + box + "/revoke", json::Ordered::object()).status, 200);
  Resp r = read(box, "/manifest", token);
  EXPECT_EQ(r.status, 410);
  EXPECT_EQ(r.error(), "revoked");
  EXPECT_EQ(read(box, "/files/" + file + "/chunks/0", token).error(), "revoked");
  EXPECT_EQ(ask(box).error(), "revoked");

  std::string later = sharedBox(10, "blocks");
  advance(8 * 24 * 3600);
  EXPECT_EQ(ask(later).status, 410);
  EXPECT_EQ(ask(later).error(), "expired");
}

TEST_F(RecipientTest, ThreeWrongCodesLockTheBoxForAQuarter) {
  std::string box = sharedBox(10, "blocks");
  ASSERT_EQ(ask(box).status, 200);
  std::string code = liveCode(box);
  ASSERT_EQ(code.size(), 6u);
  Resp first = use(box, wrongOf(code));
  EXPECT_EQ(first.status, 403);
  EXPECT_EQ(first.json()["attemptsLeft"], 2);
  // A new code does not give new tries.
  ASSERT_EQ(ask(box).status, 200);
  code = liveCode(box);
  EXPECT_EQ(use(box, wrongOf(code)).json()["attemptsLeft"], 1);
  Resp locked = use(box, wrongOf(code));
  EXPECT_EQ(locked.status, 429);
  EXPECT_EQ(locked.error(), "locked");
  EXPECT_EQ(locked.header("Retry-After"), "900");
  EXPECT_EQ(use(box, code).status, 429);
  EXPECT_EQ(ask(box).status, 429);
  EXPECT_EQ(liveCode(box), "");

  advance(14 * 60);
  EXPECT_EQ(ask(box).status, 429);
  advance(60);
  std::string token = session(box);
  EXPECT_EQ(read(box, "/manifest", token).status, 200);
}

TEST_F(RecipientTest, CodesAreSingleUseAndExpireAndSessionsEnd) {
  std::string box = sharedBox(10, "blocks");
  ASSERT_EQ(ask(box).status, 200);
  std::string code = liveCode(box);
  ASSERT_EQ(use(box, code).status, 200);
  EXPECT_EQ(use(box, code).error(), "code_missing");

  ASSERT_EQ(ask(box).status, 200);
  std::string stale = liveCode(box);
  ASSERT_EQ(ask(box).status, 200);  // replaces the one before
  std::string fresh = liveCode(box);
  if (stale != fresh) {
    EXPECT_EQ(use(box, stale).error(), "code_invalid");
  }
  advance(10 * 60);
  EXPECT_EQ(use(box, fresh).error(), "code_expired");

  std::string token = session(box);
  advance(29 * 60);
  EXPECT_EQ(read(box, "/manifest", token).status, 200);
  advance(60);
  EXPECT_EQ(read(box, "/manifest", token).status, 401);
}

}  // namespace
}  // namespace zelvo::devserver::testing
