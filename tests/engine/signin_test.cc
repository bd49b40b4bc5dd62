/*
 * Runs engines through sign-in, restart, address changes and connection failures, and checks the
 * status, the error codes and the config file they leave behind. One fixture uses the development
 * service; the other uses a small HTTP server that answers the configuration request with a status
 * the test picks and counts the calls. Start leaves the connecting to a loop in the background, so
 * tests wait for an event, a counter or a hook before they judge its outcome. An engine is closed
 * before another opens the same directory, as the config file carries the account from one to the
 * next.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/files.h"
#include "devserver_fixture.h"
#include "engine/serverconn.h"
#include "net/testing/server.h"
#include "support/core_matchers.h"
#include "support/events.h"
#include "support/matchers.h"
#include "engine_peer.h"

namespace zelvo::engine {
namespace {

using namespace std::chrono_literals;
using testing::DevServer;
using testing::devOptions;
using testing::mustEngine;
using testing::signedInEngine;
using zelvo::testing::EventRecorder;
using zelvo::testing::HasCode;
using zelvo::testing::HasCodeAndMessage;
using zelvo::testing::TempDir;

// Engines made within one test share dir, which is how a second engine finds what the first one
// stored.
class DevSignIn : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(srv.Start()); }
  DevServer srv;
  TempDir dir;
};

TEST_F(DevSignIn, SignInDevThenOutKeepsTheConfiguredAccount) {
  auto e = signedInEngine(dir.path(), srv, "Anna@Zelvo.Test");
  ASSERT_TRUE(e);
  auto s = e->Status(Background());
  ASSERT_TRUE(s->Account);
  EXPECT_EQ(s->Account->Email, "anna@zelvo.test");
  EXPECT_EQ(s->AuthMode, "dev");
  EXPECT_EQ(s->Graph, "none");
  EXPECT_EQ(s->Limits.ChunkSize, 4194304);
  // The default address is in use, so the file keeps no address.
  config c = readConfig(dir.path());
  EXPECT_EQ(c.ServerURL, "");
  ASSERT_TRUE(c.Account);
  EXPECT_EQ(c.Account->Email, "anna@zelvo.test");

  EXPECT_THAT(e->SignIn(Background()),
              HasCodeAndMessage("signin_failed", "Deze server staat in ontwikkelmodus: log in met een e-mailadres."));
  EXPECT_THAT(e->GrantFiles(Background()),
              HasCodeAndMessage("files_consent", "SharePoint is niet beschikbaar in de ontwikkelmodus."));
  EXPECT_OK(e->Reauthenticate(Background()));

  // The address cannot change while an account is signed in, whatever the new address is; signing
  // out comes first.
  EXPECT_THAT(e->SetServer(Background(), "https://127.0.0.2:9").error(), HasCode("busy"));

  ASSERT_OK(e->SignOut(Background()));
  s = e->Status(Background());
  EXPECT_FALSE(s->Account);
  EXPECT_EQ(s->Graph, "none");
  EXPECT_EQ(s->Files, "unknown");
  EXPECT_TRUE(readConfig(dir.path()).Account);  // the file keeps it for the next start
  EXPECT_THAT(peer(e).signedIn(Background()).error(), HasCodeAndMessage("not_signed_in", "Je bent niet ingelogd."));
  EXPECT_OK(e->Close(Background()));
}

TEST_F(DevSignIn, RestoredAtTheNextStart) {
  {
    // The inner block destroys the first engine before the second one opens the directory.
    auto e = signedInEngine(dir.path(), srv);
    ASSERT_TRUE(e);
    EXPECT_OK(e->Close(Background()));
  }
  Hooks h;
  h.ConnectBackoff = 20ms;
  auto e = mustEngine(devOptions(dir.path(), srv), h);
  // Subscribed before Start, so the status event that brings the account back cannot slip by.
  // Nothing here calls SignInDev: the account comes from the config file.
  EventRecorder ev(*e);
  ASSERT_OK(e->Start(Background()));
  ASSERT_TRUE(ev.waitFor([](const core::Event& x) {
    return x.Type == "status" && std::get<core::Status>(x.Data).Account.has_value();
  }));
  EXPECT_EQ(e->Status(Background())->Account->Email, "anna@zelvo.test");
  EXPECT_OK(e->Close(Background()));
}

TEST_F(DevSignIn, RefusedWithoutDevelopment) {
  Options o = devOptions(dir.path(), srv);
  o.AllowDev = false;
  o.PolicyServerURL = "";
  auto e = mustEngine(o);
  ASSERT_OK(e->Start(Background()));
  // Plain http to loopback is refused without development, so no server is set.
  EXPECT_EQ(e->Status(Background())->ServerURL, "");
  EXPECT_THAT(e->SignInDev(Background(), "a@b.c"),
              HasCodeAndMessage("dev_refused", "Inloggen met alleen een e-mailadres kan niet in deze versie van Zelvo."));
  EXPECT_OK(e->Close(Background()));
}

TEST_F(DevSignIn, SetServerRules) {
  auto e = mustEngine(devOptions(dir.path(), srv));
  ASSERT_OK(e->Start(Background()));
  EXPECT_THAT(e->SetServer(Background(), "ftp://x").error(), HasCode("server_invalid"));
  auto s = e->SetServer(Background(), " https://LocalHost:9/");
  ASSERT_OK(s);
  EXPECT_EQ(s->ServerURL, "https://localhost:9");
  EXPECT_EQ(readConfig(dir.path()).ServerURL, "https://localhost:9");
  EXPECT_OK(e->Close(Background()));

  // A fresh directory, because the first one now holds a server address of its own.
  TempDir d2;
  Options o = devOptions(d2.path(), srv);
  o.PolicyServerURL = srv.Origin();
  auto p = mustEngine(o);
  ASSERT_OK(p->Start(Background()));
  EXPECT_THAT(p->SetServer(Background(), "https://127.0.0.2:9").error(),
              HasCodeAndMessage("forbidden", "Het adres van de server is vastgelegd door je organisatie."));
  EXPECT_OK(p->Close(Background()));
}

// A stand-in service whose configuration answer the test chooses.
class ConfigService : public ::testing::Test {
 protected:
  void SetUp() override {
    // In seconds: an idle connection that is kept open ties up a server thread for about this
    // long.
    svc.Http().set_keep_alive_timeout(1);
    svc.Http().Get("/api/v1/config", [this](const httplib::Request&, httplib::Response& res) {
      // Counted before the pause, so a request shows in the count while its caller is still
      // waiting.
      configCalls++;
      std::this_thread::sleep_for(50ms);  // lets concurrent callers pile up (sound code fetches once however long)
      // Read after the pause, so a new status also applies to a request that is already being
      // handled.
      res.status = status.load();
      res.set_content(R"({"authMode":"dev","chunkSize":4194304,"maxFileBytes":0,"maxBoxBytes":0,"maxExpiryDays":30})",
                      "application/json");
    });
    ASSERT_TRUE(svc.Start());
  }
  // Start is expected to succeed whatever status the service gives; a 404 or 503 shows up later,
  // in the engine's status.
  std::shared_ptr<Engine> engine(Hooks h = {}) {
    Options o = testing::testOptions(dir.path());
    o.DefaultServerURL = svc.Origin();
    o.AllowDev = true;
    auto e = mustEngine(o, h);
    EXPECT_OK(e->Start(Background()));
    return e;
  }
  net::TestServer svc;
  // Atomic, like status, because the server's threads and the test use them at the same time.
  std::atomic<int> configCalls{0};
  std::atomic<int> status{200};
  TempDir dir;
};

TEST_F(ConfigService, ConcurrentCallersFetchTheConfigurationOnce) {
  auto e = engine();
  // Start's connect loop ends on "not_signed_in"; these two race for the connection.
  // What each gets back is for the tests of Reconnect; here only the fetches count.
  std::thread a([&] { Ignore(e->Reconnect(Background()), "only the fetches count"); });
  std::thread b([&] { Ignore(e->Reconnect(Background()), "only the fetches count"); });
  a.join();
  b.join();
  // Three parties want the configuration: the connect loop and both threads. Those that come
  // during the fetch must wait for it, and those that come later must reuse its result.
  EXPECT_EQ(configCalls.load(), 1);
  auto s = e->Status(Background());
  EXPECT_FALSE(s->ConnectError);  // nobody was ever signed in: nothing to report
  EXPECT_FALSE(s->Account);
  EXPECT_OK(e->Close(Background()));
}

TEST_F(ConfigService, DefiniteRefusalIsNoUsableServer) {
  // Set before engine(), since the connect loop may ask as soon as Start runs.
  status = 404;
  auto e = engine();
  auto s = e->Reconnect(Background());
  // Reconnect itself succeeds; the refusal is carried inside the status it returns.
  ASSERT_OK(s);
  ASSERT_TRUE(s->ConnectError);
  EXPECT_EQ(s->ConnectError->Code, "server_invalid");
  EXPECT_EQ(s->ConnectError->Message, "Op dit adres staat geen bruikbare Zelvo-server.");
  EXPECT_OK(e->Close(Background()));
}

TEST_F(ConfigService, BusyServiceIsRetriedWithGrowingPauses) {
  status = 503;
  Hooks h;
  h.ConnectBackoff = 10ms;
  auto e = engine(h);
  // Two minutes is only a ceiling for slow machines; the wait ends at the fourth request.
  for (auto until = Clock::now() + 2min; configCalls.load() < 4 && Clock::now() < until;) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_GE(configCalls.load(), 4);  // the loop keeps trying
  // The test never calls Reconnect, so this error was recorded by the loop. The fourth request may
  // still be in its pause, but earlier ones have been answered by then.
  auto s = e->Status(Background());
  ASSERT_TRUE(s->ConnectError);
  EXPECT_EQ(s->ConnectError->Code, "server");
  EXPECT_TRUE(s->ConnectError->Retryable);
  status = 200;
  EXPECT_OK(e->Close(Background()));  // ends the loop's wait
}

TEST_F(ConfigService, ConnectResultPublishesOnlyChanges) {
  // Let the connect loop of Start build the connection and end ("not
  // signed in" records nothing), so that only these calls publish.
  std::mutex loopMu;
  // These stand before the engine so that they outlive it, as the hook holds references to them.
  std::condition_variable loopCv;
  bool loopEnded = false;  // guarded by loopMu
  Hooks h;
  h.ConnectLoopEnded = [&] {
    std::lock_guard lk(loopMu);
    loopEnded = true;
    loopCv.notify_all();
  };
  auto e = engine(h);
  ASSERT_OK(e->Reconnect(Background()));
  {
    std::unique_lock lk(loopMu);
    // The flag also covers a loop that ended before this wait began, when the notification would
    // have found nobody waiting.
    ASSERT_TRUE(loopCv.wait_for(lk, 2min, [&] { return loopEnded; }));
  }
  std::mutex mu;
  std::vector<std::string> seen;  // the connect error's code in each status event
  auto end = e->Subscribe([&](const core::Event& ev) {
    if (ev.Type != "status") return;
    const auto& s = std::get<core::Status>(ev.Data);
    std::lock_guard lk(mu);
    seen.push_back(s.ConnectError ? s.ConnectError->Code : "");
  });
  std::string origin = e->Status(Background())->ServerURL;
  Err offline = core::MakeError("offline", "Geen verbinding met de server.", true);
  peer(e).connectResult(origin, offline);
  // The same error a second time changes nothing and must not publish.
  peer(e).connectResult(origin, offline);
  EXPECT_TRUE(e->Status(Background())->ConnectError);
  // An expired session is not a connection failure, so it clears the recorded "offline"; that is
  // the second event.
  peer(e).connectResult(origin, core::MakeError("session_expired", "Verlopen.", false));
  EXPECT_FALSE(e->Status(Background())->ConnectError);
  peer(e).connectResult(origin, core::MakeError("busy", "Bezig.", true));  // records nothing
  peer(e).connectResult("https://elsewhere.example", offline);             // another origin: ignored
  EXPECT_FALSE(e->Status(Background())->ConnectError);
  EXPECT_OK(e->Close(Background()));
  std::lock_guard lk(mu);
  // Events already queued before the subscription carry no connect error.
  while (!seen.empty() && seen.front().empty()) seen.erase(seen.begin());
  // Five results went in and two events come out: "offline" from the first call and "" from the
  // third. The loop above strips leading empty codes only, so this last one stays.
  EXPECT_EQ(seen, (std::vector<std::string>{"offline", ""}));
  end();
}

}  // namespace
}  // namespace zelvo::engine
