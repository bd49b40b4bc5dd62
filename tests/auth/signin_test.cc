// The interactive sign-in end to end: the test browser opens the authorize
// URL at the Entra stand-in, which redirects it to the session's loopback
// listener; the code is exchanged at the stand-in's token endpoint.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "auth/harness.h"
#include "auth/listener.h"
#include "base/base64.h"
#include "support/core_matchers.h"

namespace zelvo::auth::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::zelvo::testing::HasCode;
using ::zelvo::testing::HasCodeAndMessage;

// The tests compare this text character for character after decoding the query, so the session
// must pass the challenge on unchanged rather than parse and rebuild it.
const std::string kChallenge = R"({"access_token":{"acrs":{"essential":true,"value":"c1"}}})";

// The S256 challenge worked out apart from the session: the SHA-256 digest in URL base64 without
// padding. The digest sets n to 32, and 32 bytes give 43 characters.
std::string sha256URL(const std::string& s) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(s.data(), s.size(), md, &n, EVP_sha256(), nullptr);
  return base64::EncodeURL(std::span<const uint8_t>(md, n));
}

std::string portOf(const std::string& url) {
  size_t colon = url.find(':', url.find("//") + 2);
  size_t end = url.find_first_of("/?", colon);
  return url.substr(colon + 1, end - colon - 1);
}

// Tells whether this machine can bind to [::1], because some hosts and containers have no IPv6.
// The address is zeroed first, so the port is 0 and the system picks a free one; the check cannot
// clash with a port in use.
bool ipv6Loopback() {
  int fd = ::socket(AF_INET6, SOCK_STREAM, 0);
  if (fd < 0) return false;
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_addr = in6addr_loopback;
  bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

// The start of the page up to the message. The tests append the message and the closing tags and
// compare the whole body, so text taken from the redirect could not slip into the page unnoticed.
const std::string kPage = "<!doctype html><html lang=\"nl\"><meta charset=\"utf-8\"><title>Zelvo</title><p>";

// Adds to the shared fixture a sign-in that runs in the background. SignIn blocks until the
// redirect arrives, so a test that plays the browser, cancels or inspects the URL needs it on
// another thread.
class SignInTest : public AuthTest {
 protected:
  // Runs SignIn on a thread of its own while the test plays the browser.
  struct Running {
    // Its own reference to the session: the destructor then cancels the one the thread is using,
    // even if the test has put another in the fixture since.
    std::shared_ptr<Session> sess;
    std::thread t;
    // Written by the thread without a lock, so it may be read only after Join.
    Err err;
    void Join() {
      if (t.joinable()) t.join();
    }
    // A test that stopped early does not wait out the sign-in's time limit.
    ~Running() {
      // The cancel has to come before the join, which would otherwise wait for a redirect that no
      // one sends. After a normal Join the thread is no longer joinable and both steps are
      // skipped.
      if (t.joinable()) sess->Cancel();
      Join();
    }
  };
  // The thread keeps a reference to r, so r must stay where it is until it is joined. By default
  // the browser does not follow the URL, which leaves the next step to the test; this setting
  // stays on the browser after the sign-in.
  void Start(Running& r, SignInOptions o, bool follow = false) {
    browser.Follow(follow);
    r.sess = sess;
    r.t = std::thread([&r, o = std::move(o)] { r.err = r.sess->SignIn(Background(), o); });
  }
  // The URL a sign-in opened, after making sure one does; then cancels it.
  std::string URLOf(SignInOptions o) {
    Running r;
    // Taken before the start, so that the wait below is for the URL of this sign-in and not an
    // earlier one.
    size_t n = browser.Opened();
    Start(r, std::move(o));
    std::string url = browser.WaitURL(n + 1);
    sess->Cancel();
    r.Join();
    EXPECT_THAT(r.err, HasCode("signin_cancelled"));
    return url;
  }
  // A pending claims challenge for `res`, as left by a refresh that needs the user.
  void Challenge(const std::string& res) {
    entra.Script(res == "graph" ? "Mail.Send" : "Files.Read.All",
                 Refusal(400, "invalid_grant", {65001}, "consent_required", kChallenge));
    ASSERT_FALSE(sess->Token(Background(), res).has_value());
  }
};

TEST_F(SignInTest, LoginThroughTheBrowser) {
  std::vector<std::string> phases;
  Err err = sess->SignIn(Background(), {.Purpose = "login",
                                        .Progress = [&](const core::SignInPhase& p) { phases.push_back(p); }});
  // SignIn can return before the browser has read its page, so the test waits for the browser
  // before it looks at anything the browser received.
  browser.Join();
  ASSERT_OK(err);
  EXPECT_EQ(phases, (std::vector<std::string>{"browser", "exchanging"}));
  EXPECT_TRUE(sess->SignedIn());

  // The authorize URL, exactly.
  std::string url = browser.WaitURL();
  auto q = QueryOf(url);
  ASSERT_EQ(url.find("https://login.microsoftonline.com/contoso.onmicrosoft.com/oauth2/v2.0/authorize?"), 0u);
  // 43 characters is the length of 32 bytes in URL base64 without padding. The values are random,
  // so their size and the fact that they differ are what can be checked.
  EXPECT_EQ(q["state"].size(), 43u);
  EXPECT_EQ(q["nonce"].size(), 43u);
  EXPECT_NE(q["state"], q["nonce"]);
  std::string port = portOf(q["redirect_uri"]);
  // Comparing the raw query shows the order, the escaping and the absence of extra parameters,
  // which the parsed map would hide. The names are sorted and spaces become plus signs. The random
  // values are taken from the parsed query. The API and Graph scopes are asked for together here,
  // so that the user consents once.
  EXPECT_EQ(RawQueryOf(url),
            "client_id=6731de76-14a6-49ae-97bc-6eba6914391e"
            "&code_challenge=" + q["code_challenge"] +
            "&code_challenge_method=S256"
            "&nonce=" + q["nonce"] +
            "&prompt=select_account"
            "&redirect_uri=http%3A%2F%2Flocalhost%3A" + port +
            "&response_mode=query&response_type=code"
            "&scope=openid+profile+offline_access+api%3A%2F%2F6731de76-14a6-49ae-97bc-6eba6914391e%2Faccess_as_user"
            "+https%3A%2F%2Fgraph.microsoft.com%2FUser.Read"
            "+https%3A%2F%2Fgraph.microsoft.com%2FFiles.ReadWrite.AppFolder"
            "+https%3A%2F%2Fgraph.microsoft.com%2FMail.Send"
            "&state=" + q["state"]);

  // The code exchange.
  auto reqs = entra.TokenRequests();
  ASSERT_EQ(reqs.size(), 1u);
  auto& form = reqs[0].form;
  // Checked before the lookups, since [] would add a field that is missing.
  EXPECT_EQ(form.size(), 6u);
  EXPECT_EQ(form["grant_type"], "authorization_code");
  EXPECT_EQ(form["client_id"], kClient);
  // OAuth requires the exchange to repeat the redirect address of the authorize request, port
  // included. The listener's port must therefore be kept until the code has been exchanged.
  EXPECT_EQ(form["redirect_uri"], "http://localhost:" + port);
  // Narrower than the authorize request: a token is for one resource, so the exchange asks for the
  // API alone. Graph tokens come later through the refresh token.
  EXPECT_EQ(form["scope"], "openid profile offline_access " + std::string(kAPIScope));
  EXPECT_EQ(form["code_verifier"].size(), 64u);
  // Ties the two requests together: the verifier sent now must hash to the challenge sent earlier.
  // Its 64 characters lie within the 43 to 128 that PKCE allows.
  EXPECT_EQ(sha256URL(form["code_verifier"]), q["code_challenge"]);

  // The page the browser was shown.
  auto page = browser.Page();
  ASSERT_TRUE(page.has_value());
  EXPECT_EQ(page->status, 200);
  EXPECT_EQ(page->headers.Value("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(page->headers.Value("Cache-Control"), "no-store");
  EXPECT_EQ(page->headers.Value("Referrer-Policy"), "no-referrer");
  EXPECT_EQ(page->headers.Value("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(page->headers.Value("Content-Security-Policy"), "default-src 'none'; frame-ancestors 'none'");
  EXPECT_EQ(page->Text(), kPage + std::string(kPageSuccess) + "</p></html>");

  // The result is kept: the "api" token is cached, the refresh token stored.
  auto issued = entra.Issued();  // code, access token, refresh token, id token
  ASSERT_EQ(issued.size(), 4u);
  EXPECT_THAT(sess->Token(Background(), "api"), zelvo::testing::IsOkAndHolds(issued[1]));
  // Still the one request of the code exchange, so the "api" token came from the cache and the
  // sign-in was not followed by a refresh.
  EXPECT_EQ(entra.TokenRequests().size(), 1u);
  EXPECT_EQ(store->Stored(), issued[2]);
}

TEST_F(SignInTest, QueryPerPurpose) {
  struct Case {
    const char* name;
    SignInOptions opts;
    // What the URL must contain. A login always asks which account to use and so ignores the hint
    // and pending claims; the other purposes stay with the current account and send both when they
    // have them.
    bool prompt, claims, hint, filesScope;
  };
  // An empty purpose counts as a login and an unknown one as "graph". The file scope is added for
  // the purpose "files" and for a login that asks for it with Files.
  const Case cases[] = {
      {"login", {.Purpose = "login", .LoginHint = "ada@contoso.example"}, true, false, false, false},
      {"empty purpose", {.Purpose = ""}, true, false, false, false},
      {"login with files", {.Purpose = "login", .Files = true}, true, false, false, true},
      {"graph", {.Purpose = "graph", .LoginHint = "ada@contoso.example"}, false, true, true, false},
      {"graph without hint", {.Purpose = "graph"}, false, true, false, false},
      {"files", {.Purpose = "files", .LoginHint = "ada@contoso.example"}, false, true, true, true},
      {"another purpose is graph", {.Purpose = "mail"}, false, true, false, false},
  };
  SignedIn();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both challenges are pending in each case. A login thus has claims it could send and must
    // leave out, and a sign-in for "graph" or "files" finds its own.
    Challenge("graph");
    Challenge("files");
    auto q = QueryOf(URLOf(c.opts));
    // The count comes before any [] on the same name, as the lookup would insert an empty entry
    // and falsify it.
    EXPECT_EQ(q.count("prompt"), c.prompt ? 1u : 0u);
    if (c.prompt) {
      EXPECT_EQ(q["prompt"], "select_account");
    }
    EXPECT_EQ(q.count("claims"), c.claims ? 1u : 0u);
    if (c.claims) {
      EXPECT_EQ(q["claims"], kChallenge);
    }
    EXPECT_EQ(q.count("login_hint"), c.hint ? 1u : 0u);
    if (c.hint) {
      EXPECT_EQ(q["login_hint"], "ada@contoso.example");
    }
    EXPECT_EQ(q["scope"].find("https://graph.microsoft.com/Files.Read.All") != std::string::npos, c.filesScope);
    EXPECT_THAT(q["scope"], HasSubstr("https://graph.microsoft.com/Mail.Send"));
  }
}

TEST_F(SignInTest, ListenerAnswersOnlyTheOneRedirect) {
  Running r;
  Start(r, {});
  // Authorize plays the browser up to the redirect and returns its target without loading it. The
  // test then holds a valid code and state and can send the listener other requests first.
  std::string location = browser.Authorize(browser.WaitURL());
  ASSERT_FALSE(location.empty());
  auto q = QueryOf(location);
  std::string port = portOf(location);
  std::string base = "http://127.0.0.1:" + port;
  // The right code and state. A probe that uses this differs from the real redirect in its method,
  // path or Host, so the refusal cannot come from the state.
  std::string good = "/?code=" + q["code"] + "&state=" + q["state"];

  struct Probe {
    const char* name;
    std::string method, url;
    std::vector<std::pair<std::string, std::string>> headers;
  };
  // The Host must name the listener with its port. This keeps out pages that reach the loopback
  // address through a name of their own, which a browser would send as the Host.
  const Probe refused[] = {
      {"wrong state", "GET", base + "/?code=" + q["code"] + "&state=" + std::string(43, 'A'), {}},
      {"no state", "GET", base + "/?code=" + q["code"], {}},
      {"a POST", "POST", base + good, {}},
      {"another path", "GET", base + "/callback" + good.substr(1), {}},
      {"Host [::1]", "GET", base + good, {{"Host", "[::1]:" + port}}},
      {"another Host", "GET", base + good, {{"Host", "zelvo.example:" + port}}},
      {"Host without port", "GET", base + good, {{"Host", "localhost"}}},
  };
  // Each refusal looks the same, so the sender does not learn which check failed. None of them may
  // use up the sign-in either: the real redirect further down must still be accepted.
  for (const auto& p : refused) {
    SCOPED_TRACE(p.name);
    auto res = browser.Send(p.method, p.url, p.headers);
    ASSERT_OK(res);
    EXPECT_EQ(res->status, 404);
    EXPECT_EQ(res->Text(), "404 page not found");
  }
  {
    // Too many header bytes in all, though no line is long.
    std::string big(6000, 'h');
    // Three values of 6000 bytes make 18000 in all. The request has the right code and state, so
    // it is the header size that stops it, with 431 in place of 404.
    auto res = browser.Send("GET", base + good, {{"X-A", big}, {"X-B", big}, {"X-C", big}});
    ASSERT_OK(res);
    EXPECT_EQ(res->status, 431);
  }
  // A browser may resolve localhost to ::1 first, so the listener has to answer there too. The
  // wrong state makes this a harmless probe: a 404 proves that something listens.
  if (ipv6Loopback()) {
    auto res = browser.Send("GET", "http://[::1]:" + port + "/?state=x", {{"Host", "localhost:" + port}});
    ASSERT_OK(res);
    EXPECT_EQ(res->status, 404) << "[::1] is served too";
  }

  // The code exchange waits, so the listener is still open for the repeat.
  entra.Hold("authorization_code");
  auto ok = browser.Send("GET", location);
  ASSERT_OK(ok);
  EXPECT_EQ(ok->status, 200);
  // The same URL again, as a reload would send it. The state is good for one redirect, so the
  // repeat is refused although the listener is still open.
  auto again = browser.Send("GET", location);
  entra.Release();
  ASSERT_OK(again);
  EXPECT_EQ(again->status, 404);

  r.Join();
  EXPECT_OK(r.err);
  EXPECT_TRUE(sess->SignedIn());
  EXPECT_EQ(entra.TokenRequests().size(), 1u);
}

TEST_F(SignInTest, RedirectWithAnError) {
  struct Case {
    const char* name;
    std::string purpose, error;
    bool empty;
    const char* code;
    const char* message;
  };
  const Case cases[] = {
      {"user declined", "login", "access_denied", false, "signin_failed", "Het inloggen is afgebroken of geweigerd."},
      {"other error", "login", "server_error", false, "signin_failed", "Inloggen bij Microsoft is mislukt."},
      {"neither code nor error", "login", "", true, "signin_failed", "Inloggen bij Microsoft is mislukt."},
      {"graph declined", "graph", "access_denied", false, "signin_failed", "Het inloggen is afgebroken of geweigerd."},
      {"files declined", "files", "access_denied", false, "files_consent",
       "De toestemming voor de SharePoint-bestanden is niet gegeven."},
  };
  // The purposes "graph" and "files" need a session, and its presence lets the end of each case
  // check that a declined request leaves it intact.
  SignedIn();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    entra.AuthorizeError(c.error, c.empty);
    size_t requests = entra.TokenRequests().size();
    Err err = sess->SignIn(Background(), {.Purpose = c.purpose});
    browser.Join();
    EXPECT_THAT(err, HasCodeAndMessage(c.code, c.message));
    EXPECT_THAT(err.Causes(), IsEmpty());
    auto page = browser.Page();
    ASSERT_TRUE(page.has_value());
    EXPECT_EQ(page->Text(), kPage + std::string(kPageFailure) + "</p></html>");
    // Without a code there is nothing to exchange, so the token endpoint must not be asked.
    EXPECT_EQ(entra.TokenRequests().size(), requests);
    EXPECT_TRUE(sess->SignedIn());
  }
}

TEST_F(SignInTest, SecondSignInIsBusy) {
  Running first;
  Start(first, {});
  // The URL shows that the first sign-in is well under way, so the second is certain to meet it.
  // The second is called on this thread and must return at once instead of waiting its turn.
  std::string url = browser.WaitURL();
  Err second = sess->SignIn(Background(), {});
  EXPECT_THAT(second,
              HasCodeAndMessage("busy", "Er loopt al een inlogpoging. Rond die af of annuleer hem."));
  EXPECT_EQ(browser.Opened(), 1u);

  // The first goes on undisturbed.
  std::string location = browser.Authorize(url);
  auto page = browser.Send("GET", location);
  ASSERT_OK(page);
  EXPECT_EQ(page->status, 200);
  first.Join();
  EXPECT_OK(first.err);
  // ... and a sign-in after it is not refused.
  browser.Follow(true);
  EXPECT_OK(sess->SignIn(Background(), {.Purpose = "graph"}));
}

TEST_F(SignInTest, Cancelled) {
  struct Case {
    const char* name;
    bool duringExchange;
    bool byTimeout;
  };
  const Case cases[] = {
      {"waiting for the browser", false, false},
      {"during the code exchange", true, false},
      {"by the time limit", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sess = Make();
    // Replaces the time limit of the sign-in, so that the case ends after 200 ms without a cancel.
    if (c.byTimeout) sess->Timeout = std::chrono::milliseconds(200);
    if (c.duringExchange) entra.Hold("authorization_code");
    size_t requests = entra.TokenRequests().size();
    size_t opened = browser.Opened();
    Running r;
    // The browser follows only when the cancel must fall in the exchange, as the code has to
    // arrive first. In the other cases no redirect comes and the sign-in keeps waiting.
    Start(r, {}, c.duringExchange);
    ASSERT_FALSE(browser.WaitURL(opened + 1).empty());
    if (c.duringExchange) {
      // The exchange is under way; Microsoft is slow to answer.
      ASSERT_TRUE(entra.WaitTokenRequests(requests + 1));
    }
    if (!c.byTimeout) sess->Cancel();
    r.Join();
    entra.Release();
    browser.Join();
    EXPECT_THAT(r.err, HasCodeAndMessage("signin_cancelled", "Het inloggen is afgebroken of verlopen."));
    // The user sees the same code and text for both, but the cause still tells a cancel from an
    // expired time limit.
    EXPECT_TRUE(Is(r.err, c.byTimeout ? DeadlineExceeded : Canceled));
    EXPECT_FALSE(sess->SignedIn());
    EXPECT_EQ(store->Stored(), std::nullopt);
  }
}

TEST_F(SignInTest, CodeExchangeFailures) {
  struct Case {
    const char* name;
    std::string purpose;
    std::optional<Answer> answer;
    EntraStandin::Settings settings;
    const char* code;
    const char* message;
    bool retryable;
  };
  const Case cases[] = {
      {"no answer", "login", Answer{503, ""}, {}, "offline", "Geen verbinding met Microsoft. Probeer het opnieuw.",
       true},
      {"refused code", "login", Refusal(400, "invalid_grant", {54005}), {}, "signin_failed",
       "Inloggen bij Microsoft is mislukt.", false},
      {"other nonce", "login", std::nullopt, {.nonce = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA"}, "signin_failed",
       "Het inloggen kon niet worden gecontroleerd. Probeer het opnieuw.", false},
      {"no id token", "login", std::nullopt, {.idToken = false}, "signin_failed",
       "Het inloggen kon niet worden gecontroleerd. Probeer het opnieuw.", false},
      {"no refresh token", "login", std::nullopt, {.refreshToken = false}, "signin_failed",
       "Microsoft gaf geen inlogtoken voor deze computer.", false},
      {"graph: no answer", "graph", Answer{429, ""}, {}, "offline",
       "Geen verbinding met Microsoft. Probeer het opnieuw.", true},
      {"graph: other nonce", "graph", std::nullopt, {.nonce = "x"}, "signin_failed",
       "Het inloggen kon niet worden gecontroleerd. Probeer het opnieuw.", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sess = Make();
    ASSERT_OK(store->Delete(Background(), kSecretName));
    if (c.purpose != "login") SignedIn();
    std::optional<std::string> stored = store->Stored();
    int sets = store->sets;
    // Applied after SignedIn, so that the restore still receives a complete answer and only the
    // code exchange is affected.
    entra.Set(c.settings);
    // The code exchange asks for the API scope whatever the purpose, so this key also fits the
    // "graph" cases. An "invalid_grant" here concerns the code and not the session, hence
    // "signin_failed" and not "session_expired".
    if (c.answer) entra.Script("access_as_user", *c.answer);
    Err err = sess->SignIn(Background(), {.Purpose = c.purpose});
    browser.Join();
    entra.Set({});
    EXPECT_THAT(err, HasCodeAndMessage(c.code, c.message));
    EXPECT_EQ(RetryableOf(err), c.retryable);
    // The session is as it was.
    EXPECT_EQ(sess->SignedIn(), c.purpose != "login");
    EXPECT_EQ(store->Stored(), stored);
    // A failed sign-in must not write at all. The new tokens may be taken over only after the
    // nonce and the refresh token have been checked, or a half-finished sign-in would replace a
    // working session.
    EXPECT_EQ(store->sets, sets);
  }
}

TEST_F(SignInTest, GraphSignInRenewsTheTokens) {
  SignedIn();
  auto api = sess->Token(Background(), "api");
  auto graph = sess->Token(Background(), "graph");
  auto files = sess->Token(Background(), "files");
  ASSERT_TRUE(api && graph && files);
  size_t refreshes = entra.Refreshes("Mail.Send");

  ASSERT_OK(sess->SignIn(Background(), {.Purpose = "graph", .LoginHint = "ada@contoso.example"}));
  browser.Join();
  auto issued = entra.Issued();  // ..., code, access token, refresh token, id token
  // Counted from the end, because the restore and the refreshes above issued tokens before it. The
  // id token is last, the refresh token second to last and the access token third.
  std::string newAccess = issued[issued.size() - 3];
  EXPECT_THAT(sess->Token(Background(), "api"), zelvo::testing::IsOkAndHolds(newAccess));
  EXPECT_EQ(store->Stored(), issued[issued.size() - 2]);

  auto graph2 = sess->Token(Background(), "graph");
  ASSERT_OK(graph2);
  EXPECT_NE(*graph2, *graph);
  // The sign-in dropped the cached "graph" token although it had not expired: an old token would
  // lack the permission or check that the user has just given.
  EXPECT_EQ(entra.Refreshes("Mail.Send"), refreshes + 1);
  auto files2 = sess->Token(Background(), "files");
  ASSERT_OK(files2);
  EXPECT_NE(*files2, *files);

  // Pending challenges are answered by such a sign-in: the next sends none.
  Advance(std::chrono::seconds(3600));
  Challenge("graph");
  Challenge("files");
  ASSERT_OK(sess->SignIn(Background(), {.Purpose = "graph"}));
  browser.Join();
  EXPECT_EQ(QueryOf(URLOf({.Purpose = "graph"})).count("claims"), 0u);
  // One sign-in for "graph" settles the challenge for "files" as well, not just that of its own
  // purpose.
  EXPECT_EQ(QueryOf(URLOf({.Purpose = "files"})).count("claims"), 0u);
}

TEST_F(SignInTest, LoginReplacesTheWholeSession) {
  SignedIn();
  auto graph = sess->Token(Background(), "graph");
  ASSERT_OK(graph);
  Challenge("files");
  size_t refreshes = entra.Refreshes("Mail.Send");

  // Empty options mean a login. Unlike a sign-in for "graph", it may choose another account, so
  // cached tokens and challenges of the old one must go.
  ASSERT_OK(sess->SignIn(Background(), {}));
  browser.Join();
  // Perhaps another account: nothing of the one before is used again.
  auto graph2 = sess->Token(Background(), "graph");
  ASSERT_OK(graph2);
  EXPECT_NE(*graph2, *graph);
  EXPECT_EQ(entra.Refreshes("Mail.Send"), refreshes + 1);
  EXPECT_EQ(QueryOf(URLOf({.Purpose = "files"})).count("claims"), 0u);
}

TEST_F(SignInTest, ATokenForTheResourceAnswersItsChallenge) {
  SignedIn();
  Challenge("graph");
  // The scripted refusal served one request, so this refresh succeeds. A token obtained without
  // the user shows that the challenge no longer stands, and sending it later would ask for a
  // needless check.
  ASSERT_OK(sess->Token(Background(), "graph"));
  EXPECT_EQ(QueryOf(URLOf({.Purpose = "graph"})).count("claims"), 0u);
}

TEST_F(SignInTest, Preconditions) {
  // Built without an opener. The session is valid and can restore and refresh; it is SignIn that
  // needs the browser and refuses.
  auto noOpener = New(kClient, kAuthority, kAPIScope, "entra", nullptr, store, std::string(kSecretName), hc);
  ASSERT_OK(noOpener);
  EXPECT_THAT((*noOpener)->SignIn(Background(), {}),
              HasCodeAndMessage("signin_failed", "De browser kan niet worden geopend."));
  // These purposes extend an existing session, so they are refused before the browser opens. A
  // login is the one to start with.
  for (const char* p : {"graph", "files"}) {
    EXPECT_THAT(sess->SignIn(Background(), {.Purpose = p}), HasCodeAndMessage("not_signed_in", "Niet ingelogd."));
  }
  EXPECT_EQ(browser.Opened(), 0u);

  const Err broken = Err::New("xdg-open ontbreekt");
  browser.Fails(broken);
  Err err = sess->SignIn(Background(), {});
  EXPECT_THAT(err, HasCodeAndMessage("signin_failed", "De browser kon niet worden geopend."));
  EXPECT_TRUE(Is(err, broken));
  // That sign-in is over: the next one runs.
  browser.Fails({});
  EXPECT_OK(sess->SignIn(Background(), {}));
  // The sign-in whose browser failed never reached the endpoint, so the one request belongs to the
  // last.
  EXPECT_TRUE(entra.TokenRequests().size() == 1);
}

TEST_F(SignInTest, StoreRefusesTheNewRefreshToken) {
  // Makes the write fail after the code exchange has succeeded, when the tokens are already valid.
  store->failSet = true;
  Err err = sess->SignIn(Background(), {});
  EXPECT_THAT(err, HasCodeAndMessage("secret_store", "Het inlogtoken kon niet in de sleutelopslag worden bewaard."));
  EXPECT_TRUE(Is(err, store->ErrBroken));
  // In memory the new tokens are in use all the same.
  EXPECT_TRUE(sess->SignedIn());
  EXPECT_EQ(entra.TokenRequests().size(), 1u);
  EXPECT_OK(sess->Token(Background(), "api"));
  // The count has not moved, so the token came from memory. The user can go on working in this
  // run, though SignIn did report that the refresh token was not kept.
  EXPECT_EQ(entra.TokenRequests().size(), 1u);
}

// Runs a sign-in and the refreshes and failures that follow one, then
// looks for every secret that went over the wire in the log and in the
// texts of the errors returned.
TEST_F(SignInTest, NoSecretInLogsOrErrors) {
  std::vector<Err> errs;
  ASSERT_OK(sess->SignIn(Background(), {}));
  browser.Join();
  for (const char* r : {"graph", "files"}) ASSERT_OK(sess->Token(Background(), r));
  entra.Script("Mail.Send", Refusal(400, "invalid_grant", {65001}, "", kChallenge));
  // Expires the cached tokens, so that each Token call below reaches the endpoint and meets the
  // answer scripted for it.
  Advance(std::chrono::seconds(3600));
  errs.push_back(ErrOf(sess->Token(Background(), "graph")));
  entra.Script("access_as_user", Answer{503, ""});
  errs.push_back(ErrOf(sess->Token(Background(), "api")));
  // The exchange of a fresh code fails here, which brings a code and a verifier into the scan that
  // belong to an error.
  entra.Script("access_as_user", Refusal(400, "invalid_grant", {54005}));
  errs.push_back(sess->SignIn(Background(), {.Purpose = "graph"}));
  browser.Join();
  store->failSet = true;
  errs.push_back(ErrOf(sess->Token(Background(), "files")));  // a new refresh token the store refuses
  store->failSet = false;
  entra.Script("access_as_user", Refusal(400, "invalid_grant", {70000}));
  errs.push_back(ErrOf(sess->Token(Background(), "api")));  // the session ends
  errs.push_back(sess->Restore(Background()));

  std::vector<std::string> secrets = entra.Issued();
  for (const auto& r : entra.TokenRequests()) {
    for (const char* f : {"code", "code_verifier", "refresh_token"}) {
      auto it = r.form.find(f);
      if (it != r.form.end()) secrets.push_back(it->second);
    }
  }
  std::string log = sink->Text();
  ASSERT_THAT(log, HasSubstr("inlogtoken niet te bewaren"));  // the scan sees real lines
  std::string texts;
  for (const auto& e : errs) texts += AllTexts(e) + "\n";
  // Like the check on the log, this guards the scan itself: with no error texts gathered, the
  // searches below would pass without having looked at anything.
  ASSERT_THAT(texts, HasSubstr("graph_interaction"));
  for (const auto& s : secrets) {
    // A very short value could occur in a text by chance and would make the search meaningless.
    // The length also leaves something to search for after the first four characters are skipped.
    ASSERT_GT(s.size(), 10u);
    EXPECT_EQ(log.find(s), std::string::npos) << "in the log: " << s;
    EXPECT_EQ(texts.find(s), std::string::npos) << "in an error: " << s;
    // The middle of a token, in case one was cut or quoted.
    EXPECT_EQ(log.find(s.substr(4, 12)), std::string::npos) << "part in the log: " << s;
  }
}

}  // namespace
}  // namespace zelvo::auth::testing
