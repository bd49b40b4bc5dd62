// The session without the browser: construction checks, the token cache
// and its refresh against the Entra stand-in, the refusal kinds, one
// refresh per resource, restore, sign-out and development mode.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "auth/harness.h"
#include "auth/internal.h"
#include "base/base64.h"
#include "support/core_matchers.h"

namespace zelvo::auth::testing {
namespace {

using ::testing::HasSubstr;
using ::zelvo::testing::HasCode;
using ::zelvo::testing::HasCodeAndMessage;

// The refresh test compares these strings whole with the form's scope field, so the order of the
// scopes and the single spaces between them count. Reordering a list in the session means changing
// it here as well.
const std::string kGraphScope =
    "openid profile offline_access https://graph.microsoft.com/User.Read "
    "https://graph.microsoft.com/Files.ReadWrite.AppFolder https://graph.microsoft.com/Mail.Send";
const std::string kFilesScope = "openid profile offline_access https://graph.microsoft.com/Files.Read.All";
// kAPIScope is the bare scope from the harness; this constant, which differs from it by letter
// case alone, adds the three OpenID scopes that go into each refresh.
const std::string kApiScope = "openid profile offline_access " + std::string(kAPIScope);

// ---- New ----

struct NewCase {
  const char* name;
  // The defaults form a set of settings that New accepts, and the first case proves it by changing
  // nothing. A refused case then replaces one field, so the refusal can be put down to that field.
  std::string client = std::string(kClient);
  std::string authority = std::string(kAuthority);
  std::string scope = std::string(kAPIScope);
  std::string mode = "entra";
  const char* message = nullptr;  // the "server_invalid" message; none means accepted
};

// Refused authorities, client ids and scopes share this one text, so the message does not tell
// which check fired. That is why a case must spoil a single setting.
const char* kBadEntra = "De server geeft geen bruikbare inloggegevens voor Microsoft.";
// The same GUID as kClient in upper case. It shows that the client id inside the scope is compared
// without regard to case.
const std::string kUpperClient = "6731DE76-14A6-49AE-97BC-6EBA6914391E";

TEST(NewTest, ChecksAuthorityClientAndScope) {
  const NewCase cases[] = {
      {.name = "the usual settings"},
      {.name = "scheme in upper case", .authority = "HTTPS://login.microsoftonline.com/contoso"},
      {.name = "slashes around the tenant", .authority = "https://login.microsoftonline.com//contoso//"},
      {.name = "host in upper case", .authority = "https://LOGIN.MICROSOFTONLINE.COM/contoso", .message = kBadEntra},
      {.name = "two path segments", .authority = "https://login.microsoftonline.com/contoso/v2.0",
       .message = kBadEntra},
      {.name = "escaped slash in the tenant", .authority = "https://login.microsoftonline.com/contoso%2Fx",
       .message = kBadEntra},
      {.name = "dots in the tenant", .authority = "https://login.microsoftonline.com/a..b", .message = kBadEntra},
      {.name = "no tenant", .authority = "https://login.microsoftonline.com/", .message = kBadEntra},
      {.name = "query", .authority = "https://login.microsoftonline.com/contoso?x=1", .message = kBadEntra},
      {.name = "fragment", .authority = "https://login.microsoftonline.com/contoso#x", .message = kBadEntra},
      {.name = "user information", .authority = "https://u@login.microsoftonline.com/contoso", .message = kBadEntra},
      {.name = "a port", .authority = "https://login.microsoftonline.com:443/contoso", .message = kBadEntra},
      {.name = "plain http", .authority = "http://login.microsoftonline.com/contoso", .message = kBadEntra},
      {.name = "another host", .authority = "https://login.example.com/contoso", .message = kBadEntra},
      {.name = "not a URL", .authority = "login.microsoftonline.com/contoso", .message = kBadEntra},
      {.name = "client id not a GUID", .client = "6731de76-14a6-49ae-97bc", .message = kBadEntra},
      {.name = "scope with the client id in upper case", .scope = "api://" + kUpperClient + "/access_as_user"},
      {.name = "scope with a second slash", .scope = std::string(kAPIScope) + "/x", .message = kBadEntra},
      {.name = "scope of another client", .scope = "api://00000000-0000-0000-0000-000000000000/access_as_user",
       .message = kBadEntra},
      {.name = "scope without a name", .scope = "api://" + std::string(kClient) + "/", .message = kBadEntra},
      {.name = "scope name of 64 characters", .scope = "api://" + std::string(kClient) + "/" + std::string(64, 'a')},
      {.name = "scope name of 65 characters", .scope = "api://" + std::string(kClient) + "/" + std::string(65, 'a'),
       .message = kBadEntra},
      {.name = "scope not api://", .scope = "https://" + std::string(kClient) + "/access_as_user",
       .message = kBadEntra},
      {.name = "unknown sign-in mode", .mode = "oidc", .message = "De server gebruikt een onbekende manier van inloggen."},
      {.name = "development mode checks nothing", .client = "", .authority = "", .scope = "", .mode = "dev"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The opener and the HTTP client are null in each case, so the accepted ones also show that
    // New can build a session without either.
    auto s = New(c.client, c.authority, c.scope, c.mode, nullptr, secret::NewMemory(), "x/rt", nullptr);
    if (!c.message) {
      // The streamed text is evaluated when the expectation fails, and then there is an error to
      // read. On success s.error() is not called.
      EXPECT_TRUE(s.has_value()) << s.error().Text();
    } else {
      ASSERT_FALSE(s.has_value());
      EXPECT_THAT(ErrOf(s), HasCodeAndMessage("server_invalid", c.message));
    }
  }
}

TEST(NewTest, NeedsASecretStore) {
  // The other settings are the accepted ones, so it is the missing store alone that New refuses
  // here. It does so at construction, before a sign-in could obtain a token with nowhere to keep
  // it.
  auto s = New(kClient, kAuthority, kAPIScope, "entra", nullptr, nullptr, "x/rt", nullptr);
  ASSERT_FALSE(s.has_value());
  EXPECT_THAT(ErrOf(s), HasCodeAndMessage("secret_store", "Er is geen sleutelopslag beschikbaar."));
}

// ---- the token cache and refresh ----

TEST_F(AuthTest, CachedTokenIsRefreshedAtSixtySecondsLeft) {
  SignedIn();  // "api" token received now, valid for 3600 s
  auto first = sess->Token(Background(), "api");
  ASSERT_TRUE(first.has_value());
  // SignedIn restores a session and that already fetches an "api" token. A count of 1 after the
  // extra Token call shows that the call was answered from the cache.
  ASSERT_EQ(entra.Refreshes("access_as_user"), 1u);

  Advance(std::chrono::seconds(3539));  // 61 s left: still served from the cache
  auto cached = sess->Token(Background(), "api");
  ASSERT_TRUE(cached.has_value());
  EXPECT_EQ(*cached, *first);
  EXPECT_EQ(entra.Refreshes("access_as_user"), 1u);

  Advance(std::chrono::seconds(1));  // exactly 60 s left: refreshed
  auto fresh = sess->Token(Background(), "api");
  ASSERT_TRUE(fresh.has_value());
  EXPECT_NE(*fresh, *first);
  // The limit is inclusive. With 3600 s of life, 3539 s elapsed leaves 61 s and the cache answers;
  // 3540 s leaves 60 s and a refresh runs. A caller thus gets a token with more than a minute
  // left, as long as the endpoint grants more than that.
  EXPECT_EQ(entra.Refreshes("access_as_user"), 2u);
}

TEST_F(AuthTest, RefreshSendsTheGrantWithTheResourceScope) {
  SignedIn();
  ASSERT_TRUE(sess->Token(Background(), "graph").has_value());
  ASSERT_TRUE(sess->Token(Background(), "files").has_value());
  auto reqs = entra.TokenRequests();
  // The first request is the "api" refresh made by the restore in SignedIn; the two Token calls
  // add "graph" and "files". The scopes below are listed in that order.
  ASSERT_EQ(reqs.size(), 3u);
  const std::string scopes[] = {kApiScope, kGraphScope, kFilesScope};
  for (size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(scopes[i]);
    EXPECT_EQ(reqs[i].contentType, "application/x-www-form-urlencoded");
    EXPECT_EQ(reqs[i].accept, "application/json");
    // Four fields and no more, so a client secret or another extra would be noticed. The size has
    // to be checked before the lookups below, because reading a missing field with [] would add it
    // to the map.
    EXPECT_EQ(reqs[i].form.size(), 4u);
    EXPECT_EQ(reqs[i].form["grant_type"], "refresh_token");
    EXPECT_EQ(reqs[i].form["client_id"], kClient);
    EXPECT_EQ(reqs[i].form["scope"], scopes[i]);
    EXPECT_FALSE(reqs[i].form["refresh_token"].empty());
  }
  // Each refresh used the token the one before handed out.
  EXPECT_EQ(reqs[1].form["refresh_token"], entra.Issued()[2]);
}

TEST_F(AuthTest, StoresTheRefreshTokenOnlyWhenANewOneCame) {
  struct Case {
    const char* name;
    EntraStandin::Settings settings;
    // True when the restore must write to the store. An answer without a refresh token, or with
    // the one already in use, must leave the store alone.
    bool written;
  };
  const Case cases[] = {
      {"a new refresh token", {.rotate = true}, true},
      {"no refresh token in the answer", {.rotate = false}, false},
      {"the same refresh token", {.sameRefresh = true}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    entra.Set(c.settings);
    std::string rt = entra.IssueRefreshToken();
    ASSERT_OK(store->Set(Background(), kSecretName, rt));
    // Read after the test's own Set, so that the difference below counts the writes of the session
    // and not this one.
    int sets = store->sets;
    auto s = Make();
    ASSERT_OK(s->Restore(Background()));
    // Counting the writes catches a needless one. If the same token were stored again, the
    // comparison of values on the next line would not notice.
    EXPECT_EQ(store->sets - sets, c.written ? 1 : 0);
    EXPECT_EQ(store->Stored() != rt, c.written);
    if (c.written) {
      EXPECT_EQ(store->Stored(), entra.Issued().back());
    }
  }
}

TEST_F(AuthTest, ReadsLargeAnswersUpToOneMebibyte) {
  SignedIn();
  // Half a mebibyte of padding in an extra member that the session must skip. The counterpart is
  // the refusal case whose padding alone is 1048576 bytes, which takes the whole answer over the
  // limit.
  std::string pad(512 * 1024, 'p');
  entra.Script("Mail.Send", Answer{200, R"({"access_token":"at-large","expires_in":3600,"pad":")" + pad + "\"}"});
  EXPECT_EQ(sess->Token(Background(), "graph"), "at-large");
}

TEST_F(AuthTest, HugeLifetimeIsCachedWithoutOverflow) {
  SignedIn();
  // 9000000000000000000 still fits a signed 64-bit integer, whose maximum is about 9.22e18, but it
  // no longer fits after conversion to milliseconds or nanoseconds. An overflow could put the
  // expiry in the past, and then the second Token call would refresh again.
  entra.Script("Mail.Send", Answer{200, R"({"access_token":"at-forever","expires_in":9000000000000000000})"});
  EXPECT_EQ(sess->Token(Background(), "graph"), "at-forever");
  // A year is 31536000 s, far beyond a usual lifetime, so the cached token surviving it shows that
  // the long lifetime was neither dropped nor replaced by a default of an hour or so.
  Advance(std::chrono::seconds(86400 * 365));
  EXPECT_EQ(sess->Token(Background(), "graph"), "at-forever");
  EXPECT_EQ(entra.Refreshes("Mail.Send"), 1u);
}

TEST_F(AuthTest, UnknownResource) {
  // Signing in first matters: without a session the call could be refused as "not_signed_in"
  // before the resource name is looked at.
  SignedIn();
  EXPECT_THAT(ErrOf(sess->Token(Background(), "mail")), HasCodeAndMessage("internal", "Onbekend soort token."));
}

TEST_F(AuthTest, SignedOutTokenIsRefused) {
  EXPECT_THAT(ErrOf(sess->Token(Background(), "api")), HasCodeAndMessage("not_signed_in", "Niet ingelogd."));
  // The refusal is decided locally. Without a refresh token there is nothing to exchange, so the
  // endpoint must not be asked.
  EXPECT_TRUE(entra.TokenRequests().empty());
}

// ---- refusals ----

struct RefusalCase {
  const char* name;
  std::string resource;
  Answer answer;
  std::string code;
  // Whether the error tells the caller that the same call may succeed later without the user doing
  // anything. In these cases it goes together with the code "offline".
  bool retryable = false;
  bool signedOut = false;  // the session is cleared and the stored token deleted
};

const std::string kChallenge = R"({"access_token":{"capolids":{"essential":true,"values":["c1"]}}})";

TEST_F(AuthTest, RefusalsByKind) {
  // The resource decides as much as the answer does. Code 65001 for "graph" asks for interaction
  // and keeps the session, while the same code for "api" ends it. A consent suberror outweighs
  // "invalid_grant" for "files". Answers 408, 429, 502 and 503 count as offline whatever their
  // body holds, so an HTML page does no harm. A 200 needs a token and a positive numeric lifetime.
  const RefusalCase cases[] = {
      {"invalid_grant for api", "api", Refusal(400, "invalid_grant", {70000}), "session_expired", false, true},
      {"invalid_grant for graph", "graph", Refusal(400, "invalid_grant", {70043}), "session_expired", false, true},
      {"65001 for graph", "graph", Refusal(400, "invalid_grant", {65001}, "", kChallenge), "graph_interaction"},
      {"consent suberror for files", "files", Refusal(400, "invalid_grant", {50000}, "consent_required", kChallenge),
       "files_consent"},
      {"interaction_required for graph", "graph", Refusal(400, "interaction_required", {50076}, "", kChallenge),
       "graph_interaction"},
      {"consent_required for files", "files", Refusal(400, "consent_required", {65001}), "files_consent"},
      {"65001 for api", "api", Refusal(400, "invalid_grant", {65001}), "session_expired", false, true},
      {"interaction_required for api", "api", Refusal(400, "interaction_required", {50079}), "session_expired", false,
       true},
      {"503", "graph", Answer{503, "{}"}, "offline", true},
      {"429", "graph", Refusal(429, "temporarily_unavailable"), "offline", true},
      {"408", "api", Answer{408, ""}, "offline", true},
      {"502 with a page", "api", Answer{502, "<html>bad gateway</html>"}, "offline", true},
      {"invalid_client", "api", Refusal(401, "invalid_client", {7000215}), "signin_failed"},
      {"400 that is no JSON", "graph", Answer{400, "nope"}, "signin_failed"},
      {"200 with expires_in 0", "api", Answer{200, R"({"access_token":"x","expires_in":0})"}, "signin_failed"},
      {"200 without a token", "api", Answer{200, R"({"expires_in":3600})"}, "signin_failed"},
      {"200 with expires_in as text", "api", Answer{200, R"({"access_token":"x","expires_in":"3600"})"},
       "signin_failed"},
      {"200 past the read limit", "api",
       Answer{200, R"({"access_token":"x","expires_in":3600,"pad":")" + std::string(1 << 20, 'p') + "\"}"},
       "signin_failed"},
      // Within the read limit, but nested so deep that walking it to wipe
      // the tokens would exhaust the stack.
      {"200 nested deeper than the bound", "api",
       Answer{200, R"({"access_token":"x","expires_in":3600,"pad":)" + std::string(1 << 18, '[') +
                       std::string(1 << 18, ']') + "}"},
       "signin_failed"},
  };
  // For each resource a part of the scope that only its own refresh asks for, which is how Script
  // picks the request to answer. "Files.Read.All" does not occur in the "graph" list, which has
  // "Files.ReadWrite.AppFolder".
  const std::map<std::string, std::string> scopeOf = {
      {"api", "access_as_user"}, {"graph", "Mail.Send"}, {"files", "Files.Read.All"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new session for each case, because some cases end theirs and others leave a challenge or a
    // cached token behind.
    sess = Make();
    SignedIn();
    std::string stored = *store->Stored();
    auto api = sess->Token(Background(), "api");  // cached by the restore
    // The restore cached an "api" token that would answer the call and leave the scripted refusal
    // unused. Moving the clock by its whole lifetime forces a refresh. "graph" and "files" have
    // nothing cached in a new session, so they need no such step.
    if (c.resource == "api") Advance(std::chrono::seconds(3600));
    int sets = store->sets;

    entra.Script(scopeOf.at(c.resource), c.answer);
    auto t = sess->Token(Background(), c.resource);
    ASSERT_FALSE(t.has_value());
    EXPECT_THAT(ErrOf(t), HasCode(c.code));
    EXPECT_EQ(RetryableOf(ErrOf(t)), c.retryable);
    // Callers see the code, but the refusal of the exchange must remain in the chain of causes so
    // that it can still be found with As.
    EXPECT_NE(As<tokenError>(t.error()), nullptr) << "the exchange's refusal is the cause";
    EXPECT_EQ(store->sets, sets);
    if (c.signedOut) {
      EXPECT_FALSE(sess->SignedIn());
      // Ending the session includes the secret store. If the refused token stayed there, the next
      // start would restore it and fail again.
      EXPECT_EQ(store->Stored(), std::nullopt);
      EXPECT_THAT(ErrOf(sess->Token(Background(), "api")), HasCode("not_signed_in"));
    } else {
      EXPECT_TRUE(sess->SignedIn());
      EXPECT_EQ(store->Stored(), stored);
      // Left out for "api", because the clock was moved past the life of that token and the call
      // would refresh instead of reading the cache.
      if (c.resource != "api") {
        // The cached "api" token stays, and the same refresh token still serves.
        EXPECT_EQ(sess->Token(Background(), "api"), api);
      }
    }
    if (c.code == "graph_interaction" || c.code == "files_consent") {
      // The claims challenge waits for the next sign-in of that purpose.
      browser.Follow(false);
      // Counted before the thread starts, so that WaitURL waits for the URL of this sign-in and
      // cannot return one from an earlier case.
      size_t opened = browser.Opened();
      Err err;
      std::thread t2([&] {
        err = sess->SignIn(Background(), {.Purpose = c.resource == "graph" ? "graph" : "files"});
      });
      // Waiting for the URL before the cancel does two things: the query can be inspected, and the
      // cancel is sure to hit a sign-in that is running.
      std::string url = browser.WaitURL(opened + 1);
      sess->Cancel();
      t2.join();
      browser.Follow(true);
      EXPECT_THAT(err, HasCode("signin_cancelled"));
      // Some of these refusals carry no claims, such as "consent_required for files". The sign-in
      // must then leave the parameter out, and the empty string on both sides stands for that.
      bool challenged = c.answer.body.find("\"claims\"") != std::string::npos;
      auto q = QueryOf(url);
      EXPECT_EQ(q.count("claims") ? q["claims"] : std::string(), challenged ? kChallenge : std::string());
      // The refresh token stays in use.
      EXPECT_TRUE(sess->Token(Background(), c.resource).has_value());
    }
  }
}

TEST_F(AuthTest, NoConnectionIsOffline) {
  std::string dead;
  {
    // The server lives in this block just long enough to obtain an address. After the block
    // nothing listens there, so connecting fails at once without a long timeout.
    net::TestServer gone;
    ASSERT_TRUE(gone.Start());
    dead = gone.Origin();
  }
  auto hcDead = net::Redirect(curl, {{"https://login.microsoftonline.com", dead}});
  std::string rt = entra.IssueRefreshToken();
  ASSERT_OK(store->Set(Background(), kSecretName, rt));
  // Built by hand rather than with Make because it needs the client that redirects Microsoft's
  // origin to the dead address.
  auto s = New(kClient, kAuthority, kAPIScope, "entra", nullptr, store, std::string(kSecretName), hcDead);
  ASSERT_TRUE(s.has_value());

  Err err = (*s)->Restore(Background());
  EXPECT_THAT(err, HasCodeAndMessage("offline", "Geen verbinding met Microsoft. Probeer het opnieuw."));
  EXPECT_EQ(RetryableOf(err), true);
  // The transport error has to stay in the chain, so that a caller can tell a failed connection
  // from an answer such as 503, which gives the same "offline" code.
  EXPECT_TRUE(Is(err, net::ErrTransport));
  // Nothing lost: the token is kept for the next attempt.
  EXPECT_TRUE((*s)->SignedIn());
  EXPECT_EQ(store->Stored(), rt);
}

TEST_F(AuthTest, CancelledRefreshIsOfflineAndChangesNothing) {
  SignedIn();
  std::string stored = *store->Stored();
  auto api = sess->Token(Background(), "api");
  int sets = store->sets;
  // Keeps the "graph" refresh unanswered, so that the cancel finds it in flight instead of racing
  // with its answer.
  entra.Hold("Mail.Send");

  auto [ctx, cancel] = WithCancel(Background());
  auto [waiterCtx, cancelWaiter] = WithCancel(Background());
  Result<std::string> inFlight, waiter;
  // The init-capture gives the thread its own copy of the context in place of a reference to the
  // structured binding. The results are written by the threads and read after the joins.
  std::thread a([&, ctx = ctx] { inFlight = sess->Token(ctx, "graph"); });
  // The restore in SignedIn was request 1, so request 2 is this refresh. Once it has arrived the
  // first caller is certainly ahead of the second.
  ASSERT_TRUE(entra.WaitTokenRequests(2));
  // A second caller waits behind the refresh; its own context ends its wait.
  std::thread b([&, ctx = waiterCtx] { waiter = sess->Token(ctx, "graph"); });
  // The waiter is cancelled and joined while the endpoint still holds the refresh. If a waiter
  // could leave only when the refresh ended, the join would hang here. Whether the cancel comes
  // before or during its wait makes no difference to the result.
  cancelWaiter();
  b.join();
  cancel();
  a.join();
  entra.Release();

  for (const auto* r : {&inFlight, &waiter}) {
    ASSERT_FALSE(r->has_value());
    EXPECT_THAT(r->error(), HasCode("offline"));
    EXPECT_EQ(RetryableOf(ErrOf(*r)), true);
    EXPECT_TRUE(Is(r->error(), Canceled));
  }
  // The waiter did not send a request of its own. This is checked before the last line, whose
  // successful call adds one.
  EXPECT_EQ(entra.Refreshes("Mail.Send"), 1u);
  EXPECT_TRUE(sess->SignedIn());
  EXPECT_EQ(store->Stored(), stored);
  EXPECT_EQ(store->sets, sets);
  EXPECT_EQ(sess->Token(Background(), "api"), api);
  EXPECT_TRUE(sess->Token(Background(), "graph").has_value());
}

TEST_F(AuthTest, ConcurrentCallersShareOneRefresh) {
  SignedIn();
  entra.Hold("Mail.Send");
  constexpr int kCallers = 8;
  // Sized in advance, so each thread writes to its own element and the vector never moves while
  // they run.
  std::vector<Result<std::string>> got(kCallers);
  std::vector<std::thread> threads;
  for (int i = 0; i < kCallers; ++i) {
    threads.emplace_back([&, i] { got[i] = sess->Token(Background(), "graph"); });
  }
  ASSERT_TRUE(entra.WaitTokenRequests(2));
  // Room for the other callers to reach the endpoint if nothing held them back.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  entra.Release();
  for (auto& t : threads) t.join();
  // A caller that waited must look in the cache again once the refresh is done. If it went on to
  // refresh for itself, up to eight requests would show here. A caller arriving after the release
  // finds the token cached as well.
  EXPECT_EQ(entra.Refreshes("Mail.Send"), 1u);
  for (const auto& g : got) {
    ASSERT_TRUE(g.has_value()) << g.error().Text();
    EXPECT_EQ(*g, *got[0]);
  }
}

TEST_F(AuthTest, DifferentResourcesRefreshInParallel) {
  SignedIn();
  entra.Hold("Mail.Send");
  Result<std::string> graph;
  std::thread t([&] { graph = sess->Token(Background(), "graph"); });
  // Makes sure the "graph" refresh has started before "files" is asked for. With one lock for all
  // resources the next call would then wait for a release that comes after it, and the test would
  // hang.
  ASSERT_TRUE(entra.WaitTokenRequests(2));
  // "files" is not held up by the "graph" refresh that waits.
  EXPECT_TRUE(sess->Token(Background(), "files").has_value());
  entra.Release();
  t.join();
  EXPECT_TRUE(graph.has_value());
}

TEST_F(AuthTest, InvalidateForgetsOnlyThatToken) {
  SignedIn();
  auto older = sess->Token(Background(), "files");
  ASSERT_TRUE(older.has_value());
  // Leaves the first token 50 s, under the limit of 60 s, so the next call fetches a second one
  // while the test still holds the first.
  Advance(std::chrono::seconds(3550));
  auto newer = sess->Token(Background(), "files");
  ASSERT_TRUE(newer.has_value());
  ASSERT_NE(*older, *newer);

  // A request sent with the older token may fail after a newer one has been fetched. Invalidate
  // therefore compares the token it is given with the cached one and does nothing when they
  // differ, which saves a refresh.
  sess->Invalidate("files", *older);
  EXPECT_EQ(sess->Token(Background(), "files"), newer);
  EXPECT_EQ(entra.Refreshes("Files.Read.All"), 2u);

  sess->Invalidate("files", *newer);
  auto third = sess->Token(Background(), "files");
  ASSERT_TRUE(third.has_value());
  EXPECT_NE(*third, *newer);
  EXPECT_EQ(entra.Refreshes("Files.Read.All"), 3u);
}

// ---- restore and sign-out ----

TEST_F(AuthTest, Restore) {
  struct Case {
    const char* name;
    // "rt-revoked" is a token the endpoint never issued, so it is refused like an ended grant. An
    // empty optional leaves the store without an entry.
    std::optional<std::string> stored;  // "issued" for one the endpoint accepts
    bool storeFails;
    const char* code;
    const char* message;
    bool signedIn;
    bool keptInStore;
  };
  const Case cases[] = {
      {"a valid token", "issued", false, nullptr, nullptr, true, true},
      {"nothing stored", std::nullopt, false, "not_signed_in", "Niet ingelogd.", false, false},
      {"store unreachable", "issued", true, "secret_store", "De sleutelopslag van het systeem is niet bereikbaar.",
       false, true},
      {"an expired grant", "rt-revoked", false, "session_expired", "Je sessie is verlopen. Log opnieuw in.", false,
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from an empty store, whatever the one before left. Deleting an entry that
    // is not there must therefore succeed.
    ASSERT_OK(store->Delete(Background(), kSecretName));
    if (c.stored) {
      ASSERT_OK(store->Set(Background(), kSecretName, *c.stored == "issued" ? entra.IssueRefreshToken() : *c.stored));
    }
    // Set after the token was written and cleared again before the checks, so the failure hits
    // only the read made by Restore.
    store->failGet = c.storeFails;
    auto s = Make();
    Err err = s->Restore(Background());
    store->failGet = false;
    if (c.code) {
      EXPECT_THAT(err, HasCodeAndMessage(c.code, c.message));
    } else {
      EXPECT_OK(err);
    }
    EXPECT_EQ(s->SignedIn(), c.signedIn);
    // An unreachable store and an ended grant both leave the user signed out, but differ here. A
    // failed read says nothing about the token, so it is kept for a later start; a refused grant
    // is of no more use and is deleted.
    EXPECT_EQ(store->Stored().has_value(), c.keptInStore);
  }
}

TEST_F(AuthTest, SignOutDeletesTheRefreshToken) {
  SignedIn();
  EXPECT_OK(sess->SignOut(Background()));
  EXPECT_FALSE(sess->SignedIn());
  EXPECT_EQ(store->Stored(), std::nullopt);
  EXPECT_THAT(ErrOf(sess->Token(Background(), "api")), HasCode("not_signed_in"));
}

TEST_F(AuthTest, SignOutWithAFailingStoreStillClearsTheSession) {
  SignedIn();
  store->failDelete = true;
  Err err = sess->SignOut(Background());
  EXPECT_THAT(err, HasCodeAndMessage("secret_store", "Het inlogtoken kon niet uit de sleutelopslag worden verwijderd."));
  // The store's own error remains the cause. Signing out reports the failure, yet the session in
  // memory is gone by then, so the caller need not try again just to end it.
  EXPECT_TRUE(Is(err, store->ErrBroken));
  EXPECT_FALSE(sess->SignedIn());
}

// A refresh that was running when the user signed out must not bring the
// session back, neither in memory nor in the secret store.
TEST_F(AuthTest, SignOutDuringARefreshStays) {
  SignedIn();
  entra.Hold("Mail.Send");
  Result<std::string> t;
  std::thread a([&] { t = sess->Token(Background(), "graph"); });
  ASSERT_TRUE(entra.WaitTokenRequests(2));
  // SignOut must return while the refresh is still held, because the release comes after it. Were
  // it to wait for running refreshes, the test would hang here.
  ASSERT_OK(sess->SignOut(Background()));
  entra.Release();  // answers with a new access and refresh token
  a.join();
  // The endpoint did hand out a valid token, but the caller must not get it: the session it
  // belonged to was over when the answer came.
  EXPECT_THAT(ErrOf(t), HasCode("not_signed_in"));
  EXPECT_FALSE(sess->SignedIn());
  EXPECT_EQ(store->Stored(), std::nullopt);
}

// A refresh of the old grant that fails after the user signed in anew
// does not throw the new sign-in away.
TEST_F(AuthTest, ExpiredOldGrantKeepsANewerSignIn) {
  SignedIn();
  // The hold and the scripted refusal work together: the refusal is chosen for the "graph" refresh
  // but reaches it after the release, when the newer session is in place.
  entra.Hold("Mail.Send");
  entra.Script("Mail.Send", Refusal(400, "invalid_grant", {70000}));
  Result<std::string> t;
  std::thread a([&] { t = sess->Token(Background(), "graph"); });
  ASSERT_TRUE(entra.WaitTokenRequests(2));
  ASSERT_OK(sess->SignOut(Background()));
  std::string fresh = entra.IssueRefreshToken();
  ASSERT_OK(store->Set(Background(), kSecretName, fresh));
  // This restore refreshes with the "api" scope, which the hold on "Mail.Send" does not touch, so
  // it completes while the old refresh still waits.
  ASSERT_OK(sess->Restore(Background()));
  entra.Release();
  a.join();
  // The old caller does learn that its grant ended. Only the clearing of the session is skipped,
  // since the refused refresh token is no longer the one in use.
  EXPECT_THAT(ErrOf(t), HasCode("session_expired"));
  EXPECT_TRUE(sess->SignedIn());
  EXPECT_TRUE(store->Stored().has_value());
}

// ---- development mode ----

TEST_F(AuthTest, DevelopmentSignIn) {
  struct Case {
    const char* input;
    const char* email;  // none: refused
  };
  // The address is trimmed and put in lower case before it is checked and used. It needs one @
  // with something before it and a dot in the domain. Inner spaces and colons are refused; the
  // token made from it is "dev:" followed by the address.
  const Case cases[] = {
      {"  Ada@Example.COM \n", "ada@example.com"},
      {"a.b-c@sub.example.nl", "a.b-c@sub.example.nl"},
      {"ada@example", nullptr},
      {"ada example@x.nl", nullptr},
      {"a@b@c.nl", nullptr},
      {"ada:x@example.nl", nullptr},
      {"@example.nl", nullptr},
      {"", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    // A new session for each input, so that "not signed in" after a refusal cannot be influenced
    // by an address accepted earlier.
    auto dev = Make("dev");
    Err err = dev->SignInDev(c.input);
    if (c.email) {
      ASSERT_OK(err);
      EXPECT_TRUE(dev->SignedIn());
      EXPECT_EQ(dev->Token(Background(), "api"), "dev:" + std::string(c.email));
    } else {
      EXPECT_THAT(err, HasCodeAndMessage("invalid_input", "Vul een geldig e-mailadres in."));
      EXPECT_FALSE(dev->SignedIn());
    }
  }
}

TEST_F(AuthTest, DevelopmentMode) {
  auto dev = Make("dev");
  EXPECT_TRUE(dev->Dev());
  EXPECT_THAT(ErrOf(dev->Token(Background(), "api")), HasCodeAndMessage("not_signed_in", "Niet ingelogd."));
  EXPECT_THAT(dev->Restore(Background()), HasCodeAndMessage("not_signed_in", "Niet ingelogd."));
  ASSERT_OK(dev->SignInDev("ada@example.nl"));
  // Once signed in, Restore succeeds without a stored token: it reports the state in memory.
  // Before the sign-in the same call gave "not_signed_in".
  EXPECT_OK(dev->Restore(Background()));
  for (const char* r : {"graph", "files"}) {
    EXPECT_THAT(ErrOf(dev->Token(Background(), r)),
                HasCodeAndMessage("key_store", "Microsoft 365 is niet beschikbaar in de ontwikkelmodus."));
  }
  EXPECT_THAT(dev->SignIn(Background(), {}),
              HasCodeAndMessage("signin_failed", "Deze server staat in ontwikkelmodus: log in met een e-mailadres."));
  EXPECT_OK(dev->SignOut(Background()));
  EXPECT_FALSE(dev->SignedIn());
  // Development mode touches none of the real parts. Even SignOut does not delete from the store,
  // so a refresh token kept there by an Entra session would survive.
  EXPECT_EQ(store->deletes, 0);
  EXPECT_TRUE(entra.TokenRequests().empty());
  EXPECT_EQ(browser.Opened(), 0u);

  // sess is the fixture's Entra session. The reverse must hold too: an address alone does not sign
  // anyone in to a server that uses Entra.
  EXPECT_THAT(sess->SignInDev("ada@example.nl"),
              HasCodeAndMessage("dev_refused", "Deze server staat niet in ontwikkelmodus."));
}

// ---- the id token's nonce ----

TEST(IDTokenTest, ReadsTheNonceWithoutTheSignature) {
  auto part = [](std::string_view json) { return base64::EncodeURL(json); };
  std::string head = part(R"({"alg":"RS256"})");
  struct Case {
    const char* name;
    std::string token;
    // Three outcomes: a nonce, an empty string for a readable token without one, and no value for
    // a token that cannot be read. The comparison with the expected nonce is left to the sign-in.
    std::optional<std::string> nonce;
  };
  // The padded case has 16 bytes of JSON, which leaves one byte over after five groups of three,
  // hence the two "=" signs. In the standard base64 case the 15 bytes need no padding, but the
  // group for the characters "n? (quote included) ends in six one bits. That is "/" in the
  // standard alphabet and "_" in the URL one, so the alphabet alone causes the refusal.
  const Case cases[] = {
      {"three parts", head + "." + part(R"({"nonce":"n-1"})") + ".sig", "n-1"},
      {"padded middle part", head + "." + part(R"({"nonce":"n-12"})") + "==.sig", "n-12"},
      {"member name in other case", head + "." + part(R"({"Nonce":"n-2"})") + ".sig", "n-2"},
      {"no nonce", head + "." + part(R"({"sub":"x"})") + ".sig", ""},
      {"two parts", head + "." + part(R"({"nonce":"n"})"), std::nullopt},
      {"four parts", head + "." + part(R"({"nonce":"n"})") + ".sig.x", std::nullopt},
      {"standard base64", head + "." + base64::EncodeStd(R"({"nonce":"n??"})") + ".sig", std::nullopt},
      {"not JSON", head + "." + part("nonce") + ".sig", std::nullopt},
      {"nonce not text", head + "." + part(R"({"nonce":7})") + ".sig", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto n = idTokenNonce(c.token);
    if (c.nonce) {
      ASSERT_TRUE(n.has_value());
      EXPECT_EQ(*n, *c.nonce);
    } else {
      EXPECT_FALSE(n.has_value());
    }
  }
}

}  // namespace
}  // namespace zelvo::auth::testing
