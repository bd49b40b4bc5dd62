// The request frame: the error record and status table, the retry delays
// of both tunings, and call/fetchPlain/readJSON over real HTTP.
#include <set>

#include "fixture.h"
#include "net/curl_transport.h"
#include "net/testing/server.h"
#include "support/matchers.h"

namespace zelvo::graph {
namespace {

using namespace std::chrono_literals;
using zelvo::testing::IsErr;

// Tests the layer beneath the key and drive clients, from error records up to real exchanges. call
// takes a token from its TokenFunc, sends one request and returns whatever status comes back;
// readJSON then consumes that answer's body. fetchPlain does the same kind of exchange without a
// token, for addresses that isDownloadURL accepts. Retrying is left to callers, for whom the
// tunings' wait computes the delay and sleep spends it.
TEST(GraphError, StatusTableTextAndUnwrapping) {
  // 501 is Invalid although 500 and 502 to 504 are Unavailable. 200 and 302 are Invalid as well,
  // which gives a kind to answers whose status is fine but whose content is not.
  const std::pair<int, Kind> table[] = {
      {401, Kind::TokenRefused}, {403, Kind::Denied},      {404, Kind::NotFound},    {410, Kind::NotFound},
      {408, Kind::Unavailable},  {429, Kind::Unavailable}, {500, Kind::Unavailable}, {502, Kind::Unavailable},
      {503, Kind::Unavailable},  {504, Kind::Unavailable}, {400, Kind::Invalid},     {409, Kind::Invalid},
      {501, Kind::Invalid},      {200, Kind::Invalid},     {302, Kind::Invalid},
  };
  for (auto [status, kind] : table) EXPECT_EQ(StatusKind(status), kind) << status;

  Err e = StatusError(410);
  EXPECT_EQ(e.Text(), "graph: fout soort 4 (status 410)");
  // Wrapping adds text but must keep the record reachable, since callers decide by kind and
  // status.
  Err wrapped = Wrap("sleutel lezen", e);
  EXPECT_EQ(KindOf(wrapped), Kind::NotFound);
  ASSERT_NE(AsError(wrapped), nullptr);
  EXPECT_EQ(AsError(wrapped)->Status, 410);
  EXPECT_EQ(KindOf(Err::New("iets anders")), Kind::None);
  EXPECT_EQ(KindOf(Err()), Kind::None);
}

TEST(Wait, BoundsOfBothTunings) {
  // A fixed time makes the date cases exact: 14:31:00 is 60 seconds ahead.
  const Time now = *Time::Parse("2025-03-05T14:30:00Z");
  struct Case {
    const char* name;
    tuning t;
    // An empty string means an answer without the header, which must lead to the same computed
    // delay as a header that cannot be read.
    std::optional<std::string> retryAfter;  // nullopt: no answer at all
    int attempt;
    Duration lo, hi;
  };
  // A delay the server asks for is capped at 5 s for keys and 120 s for the drive. Computed delays
  // double per attempt up to a limit, and then a random extra is added. For the drive that is 500
  // ms at attempt 0 and 1 s at attempt 1, up to 30 s, plus at most 500 ms. For keys it is 600 ms,
  // 1200 ms and then 2 s instead of 2400 ms, plus at most 300 ms. 9999999999 s is about 10^19 ns,
  // more than 64 signed bits hold, so the cap must apply before the conversion.
  const Case cases[] = {
      {"seconds capped", KeyStoreTuning, "7", 1, 5s, 5s},
      {"zero seconds", KeyStoreTuning, "0", 1, 0s, 0s},
      {"seconds with blanks", DriveTuning, " 7 ", 1, 7s, 7s},
      {"huge number capped", KeyStoreTuning, "99999999999999999999", 1, 5s, 5s},
      {"nine digits capped", DriveTuning, "999999999", 1, 120s, 120s},
      {"ten digits, past what nanoseconds hold, capped", DriveTuning, "9999999999", 1, 120s, 120s},
      {"twelve digits capped", KeyStoreTuning, "388888888888", 1, 5s, 5s},
      {"date a minute ago", DriveTuning, "Wed, 05 Mar 2025 14:29:00 GMT", 1, 0s, 0s},
      {"date a minute ahead", DriveTuning, "Wed, 05 Mar 2025 14:31:00 GMT", 1, 60s, 60s},
      {"date capped", KeyStoreTuning, "Wed, 05 Mar 2025 14:31:00 GMT", 1, 5s, 5s},
      {"date in year 1", DriveTuning, "Mon, 01 Jan 0001 00:00:00 GMT", 1, 0s, 0s},
      {"date in year 9999 capped", KeyStoreTuning, "Fri, 31 Dec 9999 23:59:59 GMT", 1, 5s, 5s},
      {"RFC 850 date", DriveTuning, "Wednesday, 05-Mar-25 14:31:00 GMT", 1, 60s, 60s},
      {"asctime date", DriveTuning, "Wed Mar  5 14:31:00 2025", 1, 60s, 60s},
      {"negative falls back", KeyStoreTuning, "-3", 1, 600ms, 900ms},
      {"fraction falls back", KeyStoreTuning, "1.5", 1, 600ms, 900ms},
      {"malformed falls back", KeyStoreTuning, "soon", 1, 600ms, 900ms},
      {"no header", KeyStoreTuning, "", 1, 600ms, 900ms},
      {"keys attempt 2", KeyStoreTuning, std::nullopt, 2, 1200ms, 1500ms},
      {"keys attempt 3 capped", KeyStoreTuning, std::nullopt, 3, 2s, 2300ms},
      {"drive attempt 0", DriveTuning, std::nullopt, 0, 500ms, 1s},
      {"drive attempt 1", DriveTuning, std::nullopt, 1, 1s, 1500ms},
      {"drive attempt 6 capped", DriveTuning, std::nullopt, 6, 30s, 30500ms},
      {"drive attempt 40 capped", DriveTuning, std::nullopt, 40, 30s, 30500ms},
  };
  for (const auto& c : cases) {
    net::Response r;
    if (c.retryAfter && !c.retryAfter->empty()) r.headers.Set("Retry-After", *c.retryAfter);
    const net::Response* resp = c.retryAfter ? &r : nullptr;
    std::set<Duration::rep> seen;
    // Repeated because the extra is random: 200 draws test the bounds and show that the values
    // differ.
    for (int i = 0; i < 200; ++i) {
      Duration d = c.t.wait(resp, c.attempt, now);
      ASSERT_GE(d, c.lo) << c.name;
      ASSERT_LE(d, c.hi) << c.name;
      seen.insert(d.count());
    }
    // A computed delay carries its random extra; a delay the server asked for does not.
    if (c.lo != c.hi) {
      EXPECT_GT(seen.size(), 1u) << c.name;
    }
  }
}

class CallTest : public StandinTest {};

TEST_F(CallTest, SendsBearerAcceptAndBody) {
  auto a = call(bg, *hc, tokens, "POST", std::string(kGraphBase) + "/v1.0/me/sendMail", "application/json",
                std::string_view(R"({"x":1})"));
  ASSERT_OK(a);
  EXPECT_EQ(a->resp.status, 202);
  // The answer names the token it was sent with, so a caller can tell which one a 401 refused even
  // if a newer one exists by then.
  EXPECT_EQ(a->token, token);
  auto got = sp.Requests(Route::SendMail);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].authorization, "Bearer " + token);
  EXPECT_EQ(got[0].accept, "application/json");
  EXPECT_EQ(got[0].contentType, "application/json");
  EXPECT_EQ(got[0].body, R"({"x":1})");
}

TEST_F(CallTest, AnyStatusIsAnAnswer) {
  // The fault hits one request only, so a hidden retry inside call would turn this into a success.
  sp.Inject(Route::Me, {.status = 503});
  auto a = call(bg, *hc, tokens, "GET", std::string(kGraphBase) + "/v1.0/me");
  ASSERT_OK(a);
  EXPECT_EQ(a->resp.status, 503);
}

TEST_F(CallTest, TokenFailureIsReturnedAsItIsWithoutARequest) {
  const Err refused = Err::New("graph_interaction: Microsoft vraagt je opnieuw aan te melden");
  TokenFunc failing = [&](const Context&) -> Result<std::string> { return Fail(refused); };
  auto a = call(bg, *hc, failing, "GET", std::string(kGraphBase) + "/v1.0/me");
  ASSERT_FALSE(a);
  // The very same error comes back, not wrapped in a graph error.
  EXPECT_EQ(a.error(), refused);
  EXPECT_EQ(sp.Count(Route::Me), 0);
}

TEST_F(CallTest, ContextEndDuringTheExchangeIsNotKind1) {
  // The request is held in the stand-in, and the context ends once it is
  // there, so the end lands in the middle of the exchange on any machine.
  sp.SetGate(Route::Me, true);
  auto [ctx, cancel] = WithCancel(bg);
  std::jthread canceller([&, cancel = cancel] {
    EXPECT_TRUE(sp.AwaitInFlight(Route::Me, 1));
    cancel();
  });
  auto a = call(ctx, *hc, tokens, "GET", std::string(kGraphBase) + "/v1.0/me");
  sp.SetGate(Route::Me, false);
  ASSERT_FALSE(a);
  EXPECT_THAT(a, IsErr(Canceled));
  // Unavailable would invite a retry of something the caller has given up.
  EXPECT_EQ(KindOf(a.error()), Kind::None);
}

TEST_F(CallTest, NoAnswerIsKind1Status0) {
  // A server that was started and stopped again leaves an address at which nothing answers.
  net::TestServer gone;
  ASSERT_TRUE(gone.Start());
  std::string origin = gone.Origin();
  gone.Stop();
  auto nowhere = net::Redirect(net::NewCurlTransport(), {{std::string(kGraphBase), origin}});
  auto a = call(bg, *nowhere, tokens, "GET", std::string(kGraphBase) + "/v1.0/me");
  ASSERT_FALSE(a);
  EXPECT_THAT(a.error(), IsGraphErr(Kind::Unavailable, 0));
  // The same error matches both ways: the graph record gives kind and status 0, and the transport
  // error stays underneath.
  EXPECT_THAT(a, IsErr(net::ErrTransport));
}

TEST_F(CallTest, ReadJSONWantsOneObjectWithinOneMebibyte) {
  // An object of exactly `size` bytes: {"a":"xxx..."}.
  auto object = [](size_t size) { return R"({"a":")" + std::string(size - 8, 'x') + R"("})"; };
  struct Case {
    const char* name;
    std::string body;
    bool ok;
  };
  const Case cases[] = {
      {"object", R"({"name":"a","n":1})", true},
      {"exactly 1 MiB", object(kJSONLimit), true},
      {"one byte more", object(kJSONLimit + 1), false},
      {"array", "[]", false},
      {"null", "null", false},
      {"trailing text", R"({"a":1} x)", false},
      {"not JSON", "<html>", false},
      {"empty", "", false},
  };
  for (const auto& c : cases) {
    sp.SetHook(Route::Me, [&](const httplib::Request&, httplib::Response& res) {
      res.set_content(c.body, "application/json");
      return true;
    });
    auto a = call(bg, *hc, tokens, "GET", std::string(kGraphBase) + "/v1.0/me");
    ASSERT_OK(a) << c.name;
    auto m = readJSON(a->resp);
    EXPECT_EQ(m.has_value(), c.ok) << c.name;
    // The body is emptied whether or not parsing succeeded, so it cannot be read a second time.
    EXPECT_TRUE(a->resp.body.empty()) << c.name;
  }
}

TEST(Text, StringMembersOnly) {
  auto m = *json::Parse(R"({"name":"a.txt","size":3,"none":null,"Mail":"x@y.nl"})");
  EXPECT_EQ(text(m, "name"), "a.txt");
  EXPECT_EQ(text(m, "size"), "");
  EXPECT_EQ(text(m, "none"), "");
  EXPECT_EQ(text(m, "missing"), "");
  // The member is spelled "Mail", so names match without regard to case.
  EXPECT_EQ(text(m, "mail"), "x@y.nl");
}

TEST_F(CallTest, FetchPlainSendsNoAuthorizationAndTheRange) {
  sp.PutItem("b!drive", "01ITEM", {.name = "a.txt", .content = "abcdefghij", .cTag = "c1"});
  auto a = call(bg, *hc, tokens, "GET", std::string(kGraphBase) + "/v1.0/drives/b!drive/items/01ITEM");
  // Asked without $select, the item includes its download address.
  ASSERT_OK(a);
  auto m = readJSON(a->resp);
  ASSERT_TRUE(m);
  std::string address = text(*m, "@microsoft.graph.downloadUrl");
  ASSERT_TRUE(isDownloadURL(address)) << address;

  // The last argument limits the bytes kept. The range 2-4 includes both ends and yields three
  // bytes.
  auto r = fetchPlain(bg, *hc, address, "bytes=2-4", 10);
  ASSERT_OK(r);
  EXPECT_EQ(r->status, 206);
  EXPECT_EQ(r->Text(), "cde");
  auto cut = fetchPlain(bg, *hc, address, "", 4);  // keeps 4 of 10 bytes
  ASSERT_OK(cut);
  EXPECT_EQ(cut->Text(), "abcd");
  // Without this flag a cut body would look like a complete one of four bytes.
  EXPECT_TRUE(cut->truncated);

  auto got = sp.Requests(Route::Download);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].authorization, "");
  EXPECT_EQ(got[0].range, "bytes=2-4");
  EXPECT_EQ(got[1].range, "");
}

TEST(DownloadAddress, OnlyHttpsHostsUnderTheSharePointDomain) {
  // The host is compared without regard to case and may carry a port, but user information is
  // refused. The domain must end the host and follow a dot, so neither a longer host that merely
  // contains it nor "evilsharepoint.com" passes, and the bare domain fails too.
  const std::pair<const char*, bool> cases[] = {
      {"https://contoso.sharepoint.com/_layouts/15/download.aspx?x=1", true},
      {"https://Contoso-My.SharePoint.COM/a", true},
      {"https://contoso.sharepoint.com:8443/a", true},
      {"http://contoso.sharepoint.com/a", false},
      {"https://user@contoso.sharepoint.com/a", false},
      {"https://user:pw@contoso.sharepoint.com/a", false},
      {"https://sharepoint.com/a", false},
      {"https://contoso.sharepoint.com.evil.example/a", false},
      {"https://evilsharepoint.com/a", false},
      {"https://graph.microsoft.com/v1.0/me", false},
      {"/_layouts/15/download.aspx", false},
      {"", false},
  };
  for (auto [url, want] : cases) EXPECT_EQ(isDownloadURL(url), want) << url;
}

TEST(Sleep, EndsWithTheContext) {
  auto [ctx, cancel] = WithCancel(Background());
  // Cancelled before the sleep starts: an implementation that ignored the context would return
  // success after ten seconds and fail here.
  cancel();
  EXPECT_THAT(sleep(ctx, 10s), IsErr(Canceled));
  EXPECT_OK(sleep(Background(), 1ms));
}

}  // namespace
}  // namespace zelvo::graph
