// Every operation of the service client against the fake service: what it
// sends, what it accepts and how each failure comes back.
#include <functional>

#include "client_fixture.h"
#include "support/matchers.h"

namespace zelvo::api {
namespace {

using namespace std::chrono_literals;
using namespace testcases;
using zelvo::testing::IsErr;

TEST(New, RefusesBadAddressesAndNoTokenSource) {
  auto tokens = [](const Context&) -> Result<std::string> { return std::string("t"); };
  EXPECT_THAT(ErrOf(New("https://zelvo.example/api", tokens)), IsErr(ErrBadAddress));
  EXPECT_THAT(ErrOf(New("ftp://zelvo.example", tokens)), IsErr(ErrBadAddress));
  EXPECT_THAT(ErrOf(New("https://zelvo.example", nullptr)), IsErr(ErrNoTokens));
  EXPECT_OK(New(" https://Zelvo.example/ ", tokens));
}

// Every service operation: what goes on the wire, and that a good answer passes.
TEST_F(ClientTest, EveryOperationSendsItsRequest) {
  const Time expiry = *Time::Parse("2030-01-01T12:00:00.75+02:00");
  const std::string sealed = "sealed\x00bytes";
  struct Expect {
    std::string body = "";
    std::string contentType = "<none>";
    std::string accept = "application/json";
    bool auth = true;
    std::map<std::string, std::string> headers = {};
  };
  struct Op {
    std::string name, method, target;
    Answer answer;
    std::function<Err(Client&)> run;
    Expect want = {};
  };
  const Context bg = Background();
  std::vector<Op> ops = {
      {"Config", "GET", "/api/v1/config", {200, kConfig}, [&](Client& c) { return ErrOf(c.Config(bg)); },
       {.auth = false}},
      {"Me", "GET", "/api/v1/me", {200, R"({"email":"a@x.nl"})"}, [&](Client& c) { return ErrOf(c.Me(bg)); }},
      {"ListBoxes", "GET", "/api/v1/boxes", {200, R"({"boxes":[)" + boxJSON() + "]}"},
       [&](Client& c) { return ErrOf(c.ListBoxes(bg)); }},
      {"Box", "GET", kBoxPath, {200, boxJSON()}, [&](Client& c) { return ErrOf(c.Box(bg, kBox)); }},
      {"CreateBox", "POST", "/api/v1/boxes", {201, boxJSON()},
       [&](Client& c) { return ErrOf(c.CreateBox(bg, kBox, "r@x.nl", expiry)); },
       {R"({"id":")" + kBox + R"(","recipientEmail":"r@x.nl","expiresAt":"2030-01-01T10:00:00Z"})",
        "application/json"}},
      {"DeleteBox", "DELETE", kBoxPath, {204}, [&](Client& c) { return c.DeleteBox(bg, kBox); }},
      {"Manifest", "GET", kBoxPath + "/manifest", {200, "sealed", {{"ETag", "\"3\""}}},
       [&](Client& c) { return ErrOf(c.Manifest(bg, kBox)); }, {.accept = "application/octet-stream"}},
      {"PutManifest new", "PUT", kBoxPath + "/manifest", {200, R"({"version":1})"},
       [&](Client& c) { return ErrOf(c.PutManifest(bg, kBox, bytes(sealed), 0)); },
       {.body = sealed, .contentType = "application/octet-stream", .headers = {{"If-None-Match", "*"}, {"If-Match", "<none>"}}}},
      {"PutManifest over 5", "PUT", kBoxPath + "/manifest", {200, R"({"version":6})"},
       [&](Client& c) { return ErrOf(c.PutManifest(bg, kBox, bytes(sealed), 5)); },
       {.body = sealed, .contentType = "application/octet-stream", .headers = {{"If-Match", "\"5\""}, {"If-None-Match", "<none>"}}}},
      {"PutManifest empty", "PUT", kBoxPath + "/manifest", {200, R"({"version":2})"},
       [&](Client& c) { return ErrOf(c.PutManifest(bg, kBox, {}, 1)); },
       {.body = "", .contentType = "application/octet-stream", .headers = {{"Content-Length", "0"}}}},
      {"RegisterFile", "POST", kBoxPath + "/files", {200, R"({"urlTemplate":"","uploadedChunks":[0,1,2]})"},
       [&](Client& c) { return ErrOf(c.RegisterFile(bg, kBox, kFile, 3, 12582960)); },
       {R"({"fileId":")" + kFile + R"(","chunks":3,"cipherSize":12582960,"uploadModes":["blocks","parts"]})",
        "application/json"}},
      {"PartURLs", "POST", kFilePath + "/parts", {200, R"({"urls":[]})"},
       [&](Client& c) {
         std::vector<int64_t> parts = {0, 1};
         return ErrOf(c.PartURLs(bg, kBox, kFile, parts));
       },
       {R"({"parts":[0,1]})", "application/json"}},
      {"CompleteFile", "POST", kFilePath + "/complete", {204},
       [&](Client& c) { return c.CompleteFile(bg, kBox, kFile); }, {.headers = {{"Content-Length", "0"}}}},
      {"DeleteFile", "DELETE", kFilePath, {204}, [&](Client& c) { return c.DeleteFile(bg, kBox, kFile); }},
      {"Share to none", "POST", kBoxPath + "/share", {200, boxJSON()},
       [&](Client& c) { return ErrOf(c.Share(bg, kBox, 3, 1, {})); },
       {R"({"manifestVersion":3,"fileCount":1,"recipients":[]})", "application/json"}},
      {"Share", "POST", kBoxPath + "/share", {200, boxJSON()},
       [&](Client& c) { return ErrOf(c.Share(bg, kBox, 3, 1, {"a@x.nl", "b@x.nl"})); },
       {R"({"manifestVersion":3,"fileCount":1,"recipients":["a@x.nl","b@x.nl"]})", "application/json"}},
      {"Revoke", "POST", kBoxPath + "/revoke", {200, boxJSON()}, [&](Client& c) { return ErrOf(c.Revoke(bg, kBox)); }},
  };
  for (const auto& op : ops) {
    SCOPED_TRACE(op.name);
    svc_.Forget();
    svc_.Set(op.method + " " + op.target, op.answer);
    Err err = op.run(*c_);
    EXPECT_OK(err);
    auto seen = svc_.Requests();
    ASSERT_EQ(seen.size(), 1u);
    const Seen& r = seen[0];
    EXPECT_EQ(r.method, op.method);
    EXPECT_EQ(r.target, op.target);
    EXPECT_EQ(r.body, op.want.body);
    EXPECT_EQ(r.Header("Content-Type"), op.want.contentType);
    EXPECT_EQ(r.Header("Accept"), op.want.accept);
    EXPECT_EQ(r.Header("Authorization"), op.want.auth ? "Bearer tok-1" : "<none>");
    EXPECT_EQ(r.Header("User-Agent"), "Zelvo-Desktop/test");
    for (const auto& [k, v] : op.want.headers) EXPECT_EQ(r.Header(k), v) << k;
  }
}

TEST_F(ClientTest, DecodesRecordsWhateverTheCaseOfMemberNames) {
  svc_.Set("GET /api/v1/boxes",
           {200, R"({"boxes":[{"ID":")" + kBox +
                     R"(","STATUS":"shared","recipientemail":"r@x.nl","expiresAt":"2030-01-01T00:00:00Z",)"
                     R"("sharedAt":"2024-05-02T10:00:00+02:00","fileCount":2,"totalBytes":9007199254740993,)"
                     R"("files":null,"unknown":{"x":[1]}},{"id":"not checked","sharedAt":null}]})"});
  auto list = c_->ListBoxes(Background());
  ASSERT_OK(list);
  ASSERT_EQ(list->size(), 2u);
  const Box& b = (*list)[0];
  EXPECT_EQ(b.ID, kBox);
  EXPECT_EQ(b.Status, "shared");
  EXPECT_EQ(b.RecipientEmail, "r@x.nl");
  ASSERT_TRUE(b.SharedAt);
  EXPECT_EQ(b.SharedAt->Format(), "2024-05-02T10:00:00+02:00");
  EXPECT_EQ(b.TotalBytes, 9007199254740993);
  EXPECT_TRUE(b.Files.empty());
  EXPECT_TRUE(b.CreatedAt.IsZero());
  EXPECT_FALSE((*list)[1].SharedAt);

  svc_.Set("GET /api/v1/boxes", {200, R"({"boxes":null})"});
  list = c_->ListBoxes(Background());
  ASSERT_OK(list);
  EXPECT_TRUE(list->empty());

  svc_.Set("GET /api/v1/config", {200, kConfig});
  auto cfg = c_->Config(Background());
  ASSERT_OK(cfg);
  EXPECT_EQ(cfg->Entra.ClientID, "c1");
  EXPECT_EQ(cfg->Entra.APIScope, "api://s/.default");
  EXPECT_EQ(cfg->MaxExpiryDays, 30);
}

TEST_F(ClientTest, FailingTokenSourceSendsNothing) {
  tokenErr_ = Err::New("auth: niet aangemeld");
  EXPECT_THAT(ErrOf(c_->Me(Background())), IsErr(tokenErr_));
  EXPECT_EQ(AsError(ErrOf(c_->Me(Background()))), nullptr);
  EXPECT_THAT(c_->CompleteFile(Background(), kBox, kFile), IsErr(tokenErr_));
  EXPECT_TRUE(svc_.Requests().empty());
  // The one request without Authorization does not ask for a token.
  svc_.Set("GET /api/v1/config", {200, kConfig});
  int before = tokenCalls_;
  EXPECT_OK(c_->Config(Background()));
  EXPECT_EQ(tokenCalls_, before);
}

TEST_F(ClientTest, RequestThatCannotBeBuiltIsNotSent) {
  auto c = New(svc_.Origin(), [](const Context&) -> Result<std::string> { return std::string("t"); }, hc_,
               "Zelvo\r\nX-Injected: 1");
  ASSERT_OK(c);
  Err e = ErrOf((*c)->Me(Background()));
  EXPECT_THAT(e, IsErr(net::ErrBadRequest));
  EXPECT_TRUE(e.Text().starts_with("verzoek maken: ")) << e.Text();
  EXPECT_EQ(AsError(e), nullptr);
  EXPECT_TRUE(svc_.Requests().empty());
}

TEST_F(ClientTest, ErrorAnswersBecomeTheServiceError) {
  struct Case {
    Answer answer;
    Error want;
  };
  std::vector<Case> cases = {
      {{409, R"({"error":"box_not_open"})"}, {409, "box_not_open"}},
      {{409, ""}, {409, "http_409"}},
      {{409, "<html>conflict</html>"}, {409, "http_409"}},
      {{409, R"({"error":"","missing":[3,4]})"}, {409, "http_409", {3, 4}}},
      {{409, R"({"error":"incomplete","missing":[2]})"}, {409, "incomplete", {2}}},
      {{409, R"({"Error":"not_ready","extra":1})"}, {409, "not_ready"}},
      {{409, R"({"error":"x","missing":"2"})"}, {409, "http_409"}},  // does not decode: defaults stay
      {{429, R"({"error":"rate_limited"})", {{"Retry-After", "120"}}}, {429, "rate_limited", {}, 120s}},
      {{503, "", {{"Retry-After", "-5"}}}, {503, "http_503"}},
      {{401, "{}"}, {401, "http_401"}},
      {{302, "", {{"Location", "https://elsewhere.example/"}}}, {302, "http_302"}},
      {{500, R"({"error":"x",)" + std::string(70000, ' ') + R"("y":1})"}, {500, "http_500"}},  // cut where it is read
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer.body.substr(0, 60));
    svc_.Set("GET /api/v1/me", c.answer);
    Err e = ErrOf(c_->Me(Background()));
    EXPECT_EQ(errorOf(e), c.want);
    EXPECT_EQ(e.Text(), "api: " + c.want.Code);
  }
}

TEST_F(ClientTest, NoAnswerIsANetworkErrorAndAnEndedContextItsOwn) {
  net::TestServer gone;
  ASSERT_TRUE(gone.Start());
  auto c = newClient(gone.Origin());
  gone.Stop();
  Err e = ErrOf(c->Me(Background()));
  EXPECT_EQ(errorOf(e), (Error{0, "network"}));
  EXPECT_TRUE(errorOf(e).Transient());
  EXPECT_THAT(e, IsErr(net::ErrTransport));  // the cause stays reachable for the log

  net::TestServer slow;
  slow.Http().Get(".*", [&](const httplib::Request&, httplib::Response& w) {
    slow.Hold(30s);
    w.set_content("{}", "application/json");
  });
  ASSERT_TRUE(slow.Start());
  c = newClient(slow.Origin());
  auto [ctx, cancel] = WithTimeout(Background(), 200ms);
  e = ErrOf(c->Box(ctx, kBox));
  EXPECT_THAT(e, IsErr(DeadlineExceeded));
  EXPECT_EQ(AsError(e), nullptr);
}

TEST_F(ClientTest, JSONAnswersAreReadUpTo4MiB) {
  auto me = [](size_t total) {
    std::string head = R"({"email":"a@x.nl","name":")", tail = R"("})";
    return head + std::string(total - head.size() - tail.size(), 'n') + tail;
  };
  svc_.Set("GET /api/v1/me", {200, me(4'194'304)});
  auto ok = c_->Me(Background());
  ASSERT_OK(ok);
  EXPECT_EQ(ok->Email, "a@x.nl");
  EXPECT_EQ(ok->Name.size(), 4'194'304u - 28);

  svc_.Set("GET /api/v1/me", {200, me(4'194'305)});
  EXPECT_EQ(errorOf(ErrOf(c_->Me(Background()))), (Error{200, "bad_response"}));
  svc_.Set("GET /api/v1/me", {201, me(4'194'305 + 100000)});
  EXPECT_EQ(errorOf(ErrOf(c_->Me(Background()))), (Error{201, "bad_response"}));
  for (std::string body : {"", "not json", "[]", R"({"email":5})"}) {
    svc_.Set("GET /api/v1/me", {200, body});
    EXPECT_EQ(errorOf(ErrOf(c_->Me(Background()))), (Error{200, "bad_response"})) << body;
  }
}

TEST_F(ClientTest, AnswersThatFailTheirChecksAreBadResponses) {
  const Context bg = Background();
  struct Case {
    std::string name, key;
    Answer answer;
    std::function<Err(Client&)> run;
  };
  auto config = [&](Client& c) { return ErrOf(c.Config(bg)); };
  auto withConfig = [](std::string from, std::string to) {
    std::string s = kConfig;
    s.replace(s.find(from), from.size(), to);
    return s;
  };
  std::string upper = kBox;
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  std::vector<Case> cases = {
      {"chunk size 4194303", "GET /api/v1/config", {200, withConfig("4194304", "4194303")}, config},
      {"chunk size 8388608", "GET /api/v1/config", {200, withConfig("4194304", "8388608")}, config},
      {"no chunk size", "GET /api/v1/config", {200, withConfig(R"("chunkSize":4194304,)", "")}, config},
      {"auth mode saml", "GET /api/v1/config", {200, withConfig("\"entra\",", "\"saml\",")}, config},
      {"auth mode empty", "GET /api/v1/config", {200, withConfig("\"entra\",", "\"\",")}, config},
      {"auth mode Dev", "GET /api/v1/config", {200, withConfig("\"entra\",", "\"Dev\",")}, config},
      {"no e-mail", "GET /api/v1/me", {200, R"({"email":"","name":"A"})"}, [&](Client& c) { return ErrOf(c.Me(bg)); }},
      {"box id upper case", "GET " + kBoxPath, {200, boxJSON(upper)}, [&](Client& c) { return ErrOf(c.Box(bg, kBox)); }},
      {"box id missing", "POST " + kBoxPath + "/revoke", {200, "{}"},
       [&](Client& c) { return ErrOf(c.Revoke(bg, kBox)); }},
      {"created box id braces", "POST /api/v1/boxes", {201, boxJSON("{" + kBox + "}")},
       [&](Client& c) { return ErrOf(c.CreateBox(bg, kBox, "r@x.nl", Time::Now())); }},
      {"version 0", "PUT " + kBoxPath + "/manifest", {200, R"({"version":0})"},
       [&](Client& c) { return ErrOf(c.PutManifest(bg, kBox, bytes("m"), 0)); }},
      {"version missing", "PUT " + kBoxPath + "/manifest", {200, "{}"},
       [&](Client& c) { return ErrOf(c.PutManifest(bg, kBox, bytes("m"), 0)); }},
      {"list entry of the wrong type", "GET /api/v1/boxes", {200, R"({"boxes":[{"fileCount":"1"}]})"},
       [&](Client& c) { return ErrOf(c.ListBoxes(bg)); }},
  };
  for (const auto& c : cases) {
    svc_.Set(c.key, c.answer);
    EXPECT_EQ(errorOf(c.run(*c_)), (Error{200, "bad_response"})) << c.name;
  }
  svc_.Set("GET /api/v1/config", {200, withConfig("\"entra\",", "\"dev\",")});
  EXPECT_OK(c_->Config(bg));
}

TEST_F(ClientTest, ManifestAnswers) {
  const std::string key = "GET " + kBoxPath + "/manifest";
  struct Case {
    std::string name;
    Answer answer;
    std::optional<Error> err;
    bool found = false;
    int64_t version = 0;
    size_t size = 0;
  };
  std::vector<Case> cases = {
      {"404 not_found", {404, R"({"error":"not_found"})"}, std::nullopt},
      {"404 empty", {404, ""}, std::nullopt},
      {"404 other code", {404, R"({"error":"box_not_open"})"}, Error{404, "box_not_open"}},
      {"200 strong", {200, "abc", {{"ETag", "\"7\""}}}, std::nullopt, true, 7, 3},
      {"200 weak", {200, "abc", {{"ETag", "W/\"12\""}}}, std::nullopt, true, 12, 3},
      {"200 empty", {200, "", {{"ETag", "\"1\""}}}, std::nullopt, true, 1, 0},
      {"200 1 MiB", {200, std::string(1'048'576, 'm'), {{"ETag", "\"2\""}}}, std::nullopt, true, 2, 1'048'576},
      {"200 1 MiB + 1", {200, std::string(1'048'577, 'm'), {{"ETag", "\"2\""}}}, Error{200, "bad_response"}},
      {"200 no ETag", {200, "abc"}, Error{200, "bad_response"}},
      {"200 ETag of letters", {200, "abc", {{"ETag", "\"abc\""}}}, Error{200, "bad_response"}},
      {"204", {204, "", {{"ETag", "\"1\""}}}, Error{204, "http_204"}},
      {"503", {503, R"({"error":"unavailable"})", {{"Retry-After", "3"}}}, Error{503, "unavailable", {}, 3s}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    svc_.Set(key, c.answer);
    auto m = c_->Manifest(Background(), kBox);
    if (c.err) {
      ASSERT_FALSE(m);
      EXPECT_EQ(errorOf(m.error()), *c.err);
      continue;
    }
    ASSERT_OK(m);
    EXPECT_EQ(m->Found, c.found);
    EXPECT_EQ(m->Version, c.version);
    EXPECT_EQ(m->Bytes.size(), c.size);
    if (c.size) {
      EXPECT_EQ(std::string(m->Bytes.begin(), m->Bytes.end()), c.answer.body);
    }
  }
}

TEST_F(ClientTest, PutManifestConflictIsA412Error) {
  svc_.Set("PUT " + kBoxPath + "/manifest", {412, R"({"error":"version_conflict"})"});
  EXPECT_EQ(errorOf(ErrOf(c_->PutManifest(Background(), kBox, bytes("m"), 4))), (Error{412, "version_conflict"}));
}

TEST_F(ClientTest, TicketChecks) {
  const std::string store = svc_.Origin() + "/store/f";
  auto url = [&](int part) { return R"({"part":)" + std::to_string(part) + R"(,"url":")" + store + "?p=" + std::to_string(part) + R"("})"; };
  auto parts = [&](std::string extra, std::string urls) {
    return R"({"upload":{"mode":"parts","blocksPerPart":4,"parts":3,"urls":[)" + urls + "]" + extra + "}}";
  };
  struct Case {
    std::string name;
    std::string answer;
    int64_t chunks = 10;
    bool ok = true;
  };
  std::vector<Case> cases = {
      {"blocks", R"({"urlTemplate":")" + store + R"(?b={blockId}","upload":{"mode":"blocks"}})"},
      {"no mode", R"({"urlTemplate":")" + store + R"(/{blockId}"})"},
      // No template: the service must hold every chunk, or the job would
      // end as done with the file never stored.
      {"nothing to upload", R"({"urlTemplate":"","uploadedChunks":[3,0,1,2,2]})", 4},
      {"nothing to upload of an empty file", R"({"urlTemplate":"","uploadedChunks":[0]})", 1},
      {"no template, nothing held", R"({"urlTemplate":""})", 10, false},
      {"no template, no member at all", R"({"upload":{"mode":"blocks"}})", 10, false},
      {"no template, a chunk missing", R"({"urlTemplate":"","uploadedChunks":[0,1,3]})", 4, false},
      {"no template, held out of range", R"({"urlTemplate":"","uploadedChunks":[0,1,2,4,-1]})", 4, false},
      {"template twice", R"({"urlTemplate":")" + store + R"(/{blockId}/{blockId}"})", 10, false},
      {"template without placeholder", R"({"urlTemplate":")" + store + R"("})", 10, false},
      {"template not http", R"({"urlTemplate":"ftp://h/{blockId}"})", 10, false},
      {"template without host", R"({"urlTemplate":"{blockId}"})", 10, false},
      {"parts", parts("", url(0) + "," + url(2))},
      {"parts without urls", parts("", "")},
      {"parts of 2 over 1 chunk", R"({"upload":{"mode":"parts","blocksPerPart":2,"parts":1}})", 1},
      {"parts of 1", R"({"upload":{"mode":"parts","blocksPerPart":1,"parts":10}})", 10, false},
      {"parts of 9", R"({"upload":{"mode":"parts","blocksPerPart":9,"parts":2}})", 10, false},
      {"part count off", R"({"upload":{"mode":"parts","blocksPerPart":4,"parts":2}})", 10, false},
      {"parts for no chunks", R"({"upload":{"mode":"parts","blocksPerPart":4,"parts":0}})", 0, false},
      {"parts with template", R"({"urlTemplate":")" + store + R"(/{blockId}",)" + parts("", "").substr(1), 10, false},
      {"url for part 3 of 3", parts("", url(3)), 10, false},
      {"url for part -1", parts("", url(-1)), 10, false},
      {"url with user", parts("", R"({"part":0,"url":"http://u@127.0.0.1/x"})"), 10, false},
      {"url with fragment", parts("", R"({"part":0,"url":"http://127.0.0.1/x#f"})"), 10, false},
      {"mode chunks", R"({"upload":{"mode":"chunks"}})", 10, false},
      {"mode Blocks", R"({"upload":{"mode":"Blocks"}})", 10, false},
  };
  const std::string key = "POST " + kBoxPath + "/files";
  for (const auto& c : cases) {
    svc_.Set(key, {200, c.answer});
    auto t = c_->RegisterFile(Background(), kBox, kFile, c.chunks, 1);
    if (!c.ok) {
      EXPECT_EQ(errorOf(ErrOf(t)), (Error{200, "bad_response"})) << c.name;
    } else {
      EXPECT_OK(t) << c.name;
    }
  }
}

TEST_F(ClientTest, TicketsKeepWhatTheirModeUses) {
  const std::string key = "POST " + kBoxPath + "/files";
  svc_.Set(key, {200, R"({"urlTemplate":")" + svc_.Origin() + R"(/store/f/{blockId}","expiresAt":"2030-01-01T00:00:00Z","uploadedChunks":[0,2,99],)"
                      R"("upload":{"mode":"blocks","complete":true,"parts":3,"blocksPerPart":4,)"
                      R"("urls":[{"part":0,"url":"ftp://ignored"}]}})"});
  auto t = c_->RegisterFile(Background(), kBox, kFile, 10, 1);
  ASSERT_OK(t);
  EXPECT_EQ(t->Upload.Mode, UploadMode::Blocks);
  EXPECT_FALSE(t->Upload.Complete);
  EXPECT_EQ(t->Upload.Parts, 0);
  EXPECT_EQ(t->Upload.BlocksPerPart, 0);
  EXPECT_TRUE(t->Upload.URLs.empty());
  EXPECT_EQ(t->UploadedChunks, (std::vector<int64_t>{0, 2, 99}));  // taken as sent
  EXPECT_EQ(t->ExpiresAt.Format(), "2030-01-01T00:00:00Z");

  svc_.Set(key, {200, R"({"upload":{"mode":"parts","blocksPerPart":4,"parts":3,"complete":true,)"
                      R"("urls":[{"part":1,"url":"http://127.0.0.1:9/p1"}]}})"});
  t = c_->RegisterFile(Background(), kBox, kFile, 10, 1);
  ASSERT_OK(t);
  EXPECT_EQ(t->Upload.Mode, UploadMode::Parts);
  EXPECT_TRUE(t->Upload.Complete);
  ASSERT_EQ(t->Upload.URLs.size(), 1u);
  EXPECT_EQ(t->Upload.URLs[0].Part, 1);
  EXPECT_EQ(t->Upload.URLs[0].URL, "http://127.0.0.1:9/p1");
}

TEST_F(ClientTest, PartURLsAsksFor1To64AndChecksTheAnswer) {
  const std::string key = "POST " + kFilePath + "/parts";
  std::vector<int64_t> many(65);
  for (int i = 0; i < 65; ++i) many[static_cast<size_t>(i)] = i;
  for (size_t n : {size_t{0}, size_t{65}}) {
    auto r = c_->PartURLs(Background(), kBox, kFile, std::span(many).first(n));
    EXPECT_EQ(errorOf(ErrOf(r)), (Error{0, "upload_failed"})) << n;
  }
  EXPECT_TRUE(svc_.Requests().empty());

  svc_.Set(key, {200, R"({"urls":[]})"});
  EXPECT_OK(c_->PartURLs(Background(), kBox, kFile, std::span(many).first(64)));

  std::vector<int64_t> asked = {3, 4};
  struct Case {
    std::string answer;
    bool ok;
  } cases[] = {
      {R"({"urls":[{"part":3,"url":"http://127.0.0.1:9/p3"}],"expiresAt":"2030-01-01T00:00:00Z"})", true},
      {R"({"urls":[{"part":4,"url":"http://127.0.0.1:9/p4"},{"part":3,"url":"http://127.0.0.1:9/p3"}]})", true},
      {R"({"urls":[{"part":5,"url":"http://127.0.0.1:9/p5"}]})", false},
      {R"({"urls":[{"part":3,"url":"http://127.0.0.1:9/p3#x"}]})", false},
      {R"({"urls":[{"part":3,"url":"not a url"}]})", false},
  };
  for (const auto& c : cases) {
    svc_.Set(key, {200, c.answer});
    auto r = c_->PartURLs(Background(), kBox, kFile, asked);
    if (c.ok) {
      ASSERT_OK(r) << c.answer;
      EXPECT_FALSE(r->URLs.empty());
    } else {
      EXPECT_EQ(errorOf(ErrOf(r)), (Error{200, "bad_response"})) << c.answer;
    }
  }
}

}  // namespace
}  // namespace zelvo::api
