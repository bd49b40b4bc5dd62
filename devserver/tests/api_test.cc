// The service's configuration, sign-in, boxes, manifests and expiry.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "fixture.h"
#include "support/matchers.h"

namespace zelvo::devserver::testing {
namespace {

using ApiTest = DevServerTest;

TEST_F(ApiTest, ConfigNeedsNoSignInAndNamesTheDevMode) {
  Resp r = api().Get("/api/v1/config", "");
  ASSERT_EQ(r.status, 200);
  auto c = r.json();
  EXPECT_EQ(c["authMode"], "dev");
  EXPECT_EQ(c["chunkSize"], 4194304);
  EXPECT_EQ(c["maxFileBytes"], int64_t{1} << 30);
  EXPECT_EQ(c["maxBoxBytes"], int64_t{2} << 30);
  EXPECT_EQ(c["maxExpiryDays"], 30);
  EXPECT_TRUE(c["entra"].is_object());
}

TEST_F(ApiTest, SignInIsTheDevBearerAndNothingElse) {
  struct Case {
    std::string authorization;
    int status;
    std::string email;
  } cases[] = {
      {"Bearer dev:alice@zelvo.test", 200, "alice@zelvo.test"},
      {"bearer dev:Alice@Zelvo.TEST", 200, "alice@zelvo.test"},
      {"", 401, ""},
      {"Bearer alice@zelvo.test", 401, ""},
      {"Bearer dev:", 401, ""},
      {"Bearer dev:alice", 401, ""},
      {"Bearer dev:alice@zelvo", 401, ""},
      {"Bearer dev:al ice@zelvo.test", 401, ""},
      {"Bearer dev:a:b@zelvo.test", 401, ""},
      {"Bearer dev:a@b@zelvo.test", 401, ""},
      {"Basic ZGV2OmFsaWNlQHplbHZvLnRlc3Q=", 401, ""},
  };
  for (const auto& c : cases) {
    httplib::Headers h;
    if (!c.authorization.empty()) h.emplace("Authorization", c.authorization);
    Resp r = api().Do("GET", "/api/v1/me", {}, h, "");
    EXPECT_EQ(r.status, c.status) << c.authorization;
    if (c.status == 200) {
      EXPECT_EQ(r.json()["email"], c.email);
      EXPECT_EQ(r.json()["name"], "alice");
      EXPECT_EQ(r.json()["tenantId"], std::string(kDevTenant));
    } else {
      EXPECT_EQ(r.error(), "unauthorized") << c.authorization;
      EXPECT_EQ(r.header("WWW-Authenticate"), "Bearer");
    }
  }
  // Every route but the configuration wants it.
  EXPECT_EQ(api().Get("/api/v1/boxes", "").status, 401);
}

TEST_F(ApiTest, BoxesAreCreatedListedNewestFirstReadAndDeleted) {
  std::string first = CreateBox(), second = CreateBox(), third = CreateBox();

  Resp list = api().Get("/api/v1/boxes");
  ASSERT_EQ(list.status, 200);
  std::vector<std::string> ids;
  auto boxes = list.json();
  for (const auto& b : boxes["boxes"]) ids.push_back(b["id"]);
  EXPECT_EQ(ids, (std::vector<std::string>{third, second, first}));

  Resp got = api().Get("/api/v1/boxes/" + second);
  ASSERT_EQ(got.status, 200);
  auto b = got.json();
  EXPECT_EQ(b["id"], second);
  EXPECT_EQ(b["status"], "open");
  EXPECT_EQ(b["recipientEmail"], kBob);
  EXPECT_TRUE(b["sharedAt"].is_null());
  EXPECT_EQ(b["fileCount"], 0);
  EXPECT_EQ(b["totalBytes"], 0);
  EXPECT_EQ(b["manifestVersion"], 0);
  EXPECT_TRUE(b["files"].is_array() && b["files"].empty());
  EXPECT_OK(Time::Parse(b["expiresAt"].get<std::string>()));
  EXPECT_OK(Time::Parse(b["createdAt"].get<std::string>()));

  // Another account sees none of them.
  EXPECT_TRUE(api().Get("/api/v1/boxes", "mallory@zelvo.test").json()["boxes"].empty());
  EXPECT_EQ(api().Get("/api/v1/boxes/" + second, "mallory@zelvo.test").status, 404);
  EXPECT_EQ(api().Delete("/api/v1/boxes/" + second, "mallory@zelvo.test").status, 404);

  EXPECT_EQ(api().Delete("/api/v1/boxes/" + second).status, 204);
  Resp gone = api().Get("/api/v1/boxes/" + second);
  EXPECT_EQ(gone.status, 404);
  EXPECT_EQ(gone.error(), "not_found");
  EXPECT_EQ(api().Delete("/api/v1/boxes/" + second).status, 404);
  EXPECT_EQ(api().Get("/api/v1/boxes").json()["boxes"].size(), 2u);
}

TEST_F(ApiTest, CreateChecksIdRecipientAndExpiry) {
  std::string taken = CreateBox();
  struct Case {
    std::string name;
    std::string body;
    int status;
    std::string code;
  } cases[] = {
      {"upper-case id", json::Encode(Obj({{"id", "A" + NewID().substr(1)}, {"recipientEmail", kBob}, {"expiresAt", ExpiryIn(1)}})), 400, "invalid_id"},
      {"no recipient", json::Encode(Obj({{"id", NewID()}, {"expiresAt", ExpiryIn(1)}})), 400, "invalid_recipient"},
      {"recipient without dot", json::Encode(Obj({{"id", NewID()}, {"recipientEmail", "bob@example"}, {"expiresAt", ExpiryIn(1)}})), 400, "invalid_recipient"},
      {"recipient of 255 bytes", json::Encode(Obj({{"id", NewID()}, {"recipientEmail", std::string(244, 'b') + "@example.nl"}, {"expiresAt", ExpiryIn(1)}})), 400, "invalid_recipient"},
      {"expiry passed", json::Encode(Obj({{"id", NewID()}, {"recipientEmail", kBob}, {"expiresAt", ExpiryIn(-1)}})), 400, "invalid_expiry"},
      {"expiry too far", json::Encode(Obj({{"id", NewID()}, {"recipientEmail", kBob}, {"expiresAt", ExpiryIn(24 * 30 + 1)}})), 400, "invalid_expiry"},
      {"expiry not a time", json::Encode(Obj({{"id", NewID()}, {"recipientEmail", kBob}, {"expiresAt", "tomorrow"}})), 400, "invalid_expiry"},
      {"id taken", json::Encode(Obj({{"id", taken}, {"recipientEmail", kBob}, {"expiresAt", ExpiryIn(1)}})), 409, "box_exists"},
      {"not JSON", "{", 400, "invalid_json"},
      {"id not text", R"({"id":7})", 400, "invalid_request"},
  };
  for (const auto& c : cases) {
    Resp r = api().Do("POST", "/api/v1/boxes", c.body);
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body;
    EXPECT_EQ(r.error(), c.code) << c.name;
  }
  EXPECT_EQ(api().Get("/api/v1/boxes").json()["boxes"].size(), 1u);

  // The recipient is kept trimmed and in lower case; the furthest expiry is allowed.
  Resp ok = api().Post("/api/v1/boxes",
                       Obj({{"id", NewID()}, {"recipientEmail", "  Bob@Example.NL "}, {"expiresAt", ExpiryIn(24 * 30)}}));
  ASSERT_EQ(ok.status, 201) << ok.body;
  EXPECT_EQ(ok.json()["recipientEmail"], kBob);
}

TEST_F(ApiTest, ManifestVersionsFollowTheirPreconditions) {
  std::string box = CreateBox();
  Resp none = api().Do("GET", "/api/v1/boxes/" + box + "/manifest");
  EXPECT_EQ(none.status, 404);
  EXPECT_EQ(none.error(), "not_found");

  struct Step {
    std::string name;
    httplib::Headers pre;
    std::string bytes;
    int status;
    int64_t version;  // the stored version afterwards
  } steps[] = {
      {"no precondition", {}, "m0", 428, 0},
      {"If-Match without a manifest", {{"If-Match", "\"1\""}}, "m0", 412, 0},
      {"create", {{"If-None-Match", "*"}}, "m1", 200, 1},
      {"create again", {{"If-None-Match", "*"}}, "mx", 412, 1},
      {"replace 1", {{"If-Match", "\"1\""}}, "m2", 200, 2},
      {"stale 1", {{"If-Match", "\"1\""}}, "mx", 412, 2},
      {"weak 2", {{"If-Match", "W/\"2\""}}, "m3", 200, 3},
      {"unquoted", {{"If-Match", "3"}}, "mx", 400, 3},
      {"If-None-Match other than *", {{"If-None-Match", "\"3\""}}, "mx", 400, 3},
      {"empty body", {{"If-Match", "\"3\""}}, "", 200, 4},
      {"any", {{"If-Match", "*"}}, "m5", 200, 5},
  };
  std::string stored;
  for (const auto& s : steps) {
    Resp r = PutManifest(box, s.bytes, s.pre);
    ASSERT_EQ(r.status, s.status) << s.name << ": " << r.body;
    if (r.status == 200) {
      stored = s.bytes;
      EXPECT_EQ(r.json()["version"], s.version) << s.name;
      EXPECT_EQ(r.header("ETag"), "\"" + std::to_string(s.version) + "\"");
    } else if (r.status == 412) {
      EXPECT_EQ(r.error(), "version_conflict") << s.name;
    }
    EXPECT_EQ(api().Get("/api/v1/boxes/" + box).json()["manifestVersion"], s.version) << s.name;
  }
  Resp got = api().Do("GET", "/api/v1/boxes/" + box + "/manifest", {}, {{"Accept", "application/octet-stream"}});
  ASSERT_EQ(got.status, 200);
  EXPECT_EQ(got.body, stored);
  EXPECT_EQ(got.header("ETag"), "\"5\"");
  EXPECT_EQ(got.header("Content-Type"), "application/octet-stream");

  // Another account can neither read nor write it.
  EXPECT_EQ(api().Do("GET", "/api/v1/boxes/" + box + "/manifest", {}, {}, "mallory@zelvo.test").status, 404);
}

TEST_F(ApiTest, ManifestIsBoundedAtOneMebibyte) {
  std::string box = CreateBox();
  Resp max = PutManifest(box, std::string(1048576, 'm'), {{"If-None-Match", "*"}});
  ASSERT_EQ(max.status, 200) << max.body;
  Resp over = PutManifest(box, std::string(1048577, 'm'), {{"If-Match", "\"1\""}});
  EXPECT_EQ(over.status, 413);
  EXPECT_EQ(over.error(), "limit_exceeded");
  Resp got = api().Get("/api/v1/boxes/" + box + "/manifest");
  EXPECT_EQ(got.body.size(), 1048576u);
  EXPECT_EQ(got.header("ETag"), "\"1\"");
}

TEST_F(ApiTest, BoxesPastTheirDateExpire) {
  std::string box = CreateBox(kAlice, 1);
  std::string later = CreateBox(kAlice, 48);
  std::string file = NewID();
  ASSERT_EQ(PutManifest(box, "m1", {{"If-None-Match", "*"}}).status, 200);
  Resp t = Register(box, file, 10);
  ASSERT_EQ(t.status, 200);
  std::string tmpl = t.json()["urlTemplate"];

  Resp clock = api().Post("/_dev/clock", Obj({{"advanceSeconds", 2 * 3600}}), "");
  ASSERT_EQ(clock.status, 200) << clock.body;
  EXPECT_EQ(clock.json()["offsetSeconds"], 7200);

  EXPECT_EQ(api().Get("/api/v1/boxes/" + box).json()["status"], "expired");
  EXPECT_EQ(api().Get("/api/v1/boxes/" + later).json()["status"], "open");
  auto boxes = api().Get("/api/v1/boxes").json()["boxes"];
  ASSERT_EQ(boxes.size(), 2u);
  EXPECT_EQ(boxes[1]["status"], "expired");

  EXPECT_EQ(PutManifest(box, "m2", {{"If-Match", "\"1\""}}).error(), "box_not_open");
  EXPECT_EQ(Register(box, NewID(), 10).error(), "box_not_open");
  EXPECT_EQ(api().PutURL(BlockURL(tmpl, 0), Sealed(10, 0)).status, 403);  // its credentials went with it
  // The sender can still read what it wrote, and delete the box.
  EXPECT_EQ(api().Get("/api/v1/boxes/" + box + "/manifest").body, "m1");
  EXPECT_EQ(api().Delete("/api/v1/boxes/" + box).status, 204);
}

// One request written by hand on a fresh connection; the whole answer.
std::string RawRequest(int port, const std::string& request) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string out;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::write(fd, request.data(), request.size()) == static_cast<ssize_t>(request.size())) {
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

TEST_F(ApiTest, RequestsWithoutALengthHaveNoBody) {
  // curl sends a DELETE or a bodiless POST without Content-Length.
  std::string box = CreateBox();
  std::string head = " HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer dev:" + kAlice + "\r\nConnection: close\r\n\r\n";
  EXPECT_EQ(RawRequest(server_->Port(), "POST /api/v1/boxes/" + box + "/revoke" + head).rfind("HTTP/1.1 409", 0), 0u);
  EXPECT_EQ(RawRequest(server_->Port(), "DELETE /api/v1/boxes/" + box + head).rfind("HTTP/1.1 204", 0), 0u);
  EXPECT_EQ(api().Get("/api/v1/boxes/" + box).status, 404);
}

TEST_F(ApiTest, UnknownRoutesAnswerWithAnErrorBody) {
  Resp r = api().Get("/api/v1/nothing");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.error(), "not_found");
  EXPECT_TRUE(r.json()["missing"].is_array());
}

}  // namespace
}  // namespace zelvo::devserver::testing
