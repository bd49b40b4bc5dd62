/*
 * Checks which server addresses checkServer takes and in what form, and how the engine's Online
 * flag follows the outcome of requests made with its own HTTP client. The address cases are a
 * table run through one loop. The Watch tests share a fixture with two local servers: svc is the
 * configured service, other stands for any different host. Requests go out through get, and online
 * reads the flag back from Status. SetUp first waits for the connect loop to report its error, so
 * that afterwards the flag moves only with the test's own requests.
 */
#include <gtest/gtest.h>

#include <atomic>

#include "engine_fixture.h"
#include "net/testing/server.h"
#include "support/core_matchers.h"
#include "support/matchers.h"
#include "engine_peer.h"

namespace zelvo::engine {
namespace {

using testing::mustEngine;
using testing::testOptions;
using zelvo::testing::HasCodeAndMessage;
using zelvo::testing::IsErr;
using zelvo::testing::TempDir;

TEST(CheckServer, Addresses) {
  struct Case {
    const char* address;
    bool allowDev;
    const char* want;  // empty: refused
  };
  const Case cases[] = {
      {"https://Zelvo.Example/", false, "https://zelvo.example"},
      {"  https://zelvo.example:8443 ", false, "https://zelvo.example:8443"},
      {"http://localhost:8080", true, "http://localhost:8080"},
      {"http://127.0.0.5:1", true, "http://127.0.0.5:1"},
      {"http://[::1]:9000", true, "http://[::1]:9000"},
      {"http://localhost:8080", false, ""},
      {"http://10.0.0.1", true, ""},
      {"http://zelvo.example", true, ""},
      {"http://localhost.example", true, ""},
      {"ftp://zelvo.example", true, ""},
      {"https://zelvo.example/api", false, ""},
      {"zelvo.example", false, ""},
      {"", false, ""},
  };
  for (const auto& c : cases) {
    auto r = checkServer(c.address, c.allowDev);
    if (*c.want) {
      ASSERT_OK(r) << c.address;
      EXPECT_EQ(*r, c.want);
    } else {
      EXPECT_THAT(ErrOf(r), HasCodeAndMessage("server_invalid",
                                              "Het adres van de server klopt niet. Het moet beginnen met https://."))
          << c.address;
    }
  }
}

TEST(EngineStart, InvalidAddressLeavesServerEmpty) {
  TempDir d;
  Options o = testOptions(d.path());
  o.DefaultServerURL = "http://zelvo.example";
  auto e = mustEngine(o);
  // Start succeeds although the address is refused: the engine then runs with no server, which
  // both Status and the client's host must show.
  ASSERT_OK(e->Start(Background()));
  EXPECT_EQ(e->Status(Background())->ServerURL, "");
  EXPECT_EQ(peer(e).serverHost(), "");
  EXPECT_OK(e->Close(Background()));
}

// The engine's HTTP client tells whether the service answers.
class Watch : public ::testing::Test {
 protected:
  void SetUp() override {
    svc.Http().set_keep_alive_timeout(1);  // so that stopping it does not wait on the client's idle connection
    svc.Http().Get("/status500", [](const httplib::Request&, httplib::Response& res) { res.status = 500; });
    svc.Http().Get("/slow", [this](const httplib::Request&, httplib::Response& res) {
      // Set before the hold, so whoever sees it true knows the request has arrived and its answer
      // is still outstanding.
      slowEntered = true;
      svc.Hold(std::chrono::seconds(30));
      res.status = 200;
    });
    ASSERT_TRUE(svc.Start());
    ASSERT_TRUE(other.Start());
    Options o = testOptions(dir.path());
    o.PolicyServerURL = svc.Origin();
    o.AllowDev = true;
    engine = mustEngine(o);
    ASSERT_OK(engine->Start(Background()));
    // The port is part of the host, so another server on the same machine still counts as a
    // different one.
    ASSERT_EQ(peer(engine).serverHost(), "127.0.0.1:" + std::to_string(svc.Port()));
    // The connect loop asks this stand-in for its configuration at start,
    // gets a 404 and stops; wait for that so that it does not interfere.
    for (auto until = Clock::now() + std::chrono::minutes(2);
         !engine->Status(Background())->ConnectError && Clock::now() < until;) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // The loop above also ends at its deadline; this tells the two ends apart.
    ASSERT_TRUE(engine->Status(Background())->ConnectError);
  }
  void TearDown() override { EXPECT_OK(engine->Close(Background())); }

  Result<net::Response> get(const Context& ctx, const std::string& url) {
    net::Request r;
    r.url = url;
    return peer(engine).hc()->RoundTrip(ctx, r);
  }
  bool online() { return engine->Status(Background())->Online; }

  TempDir dir;
  net::TestServer svc, other;
  std::shared_ptr<Engine> engine;
  // Written on a server thread and read by the test's cancelling thread, hence atomic.
  std::atomic<bool> slowEntered{false};
};

TEST_F(Watch, AnyAnswerIsOnlineAFailureOffline) {
  // A 500 is still an answer: RoundTrip returns a response, not an error.
  ASSERT_OK(get(Background(), svc.Origin() + "/status500"));
  EXPECT_TRUE(online());
  // Taken before Stop, because the next request must go to the address the server had.
  std::string origin = svc.Origin();
  svc.Stop();  // connections are refused from now on
  EXPECT_FALSE(get(Background(), origin + "/status500"));
  EXPECT_FALSE(online());
}

TEST_F(Watch, CallerCancelledLeavesItAlone) {
  ASSERT_OK(get(Background(), svc.Origin() + "/status500"));
  ASSERT_TRUE(online());
  auto [ctx, cancel] = WithCancel(Background());
  // get blocks this thread until the exchange ends, so the cancel has to come from another one.
  std::thread t([this, c = cancel] {
    // Once the exchange is under way (the bound is for a request that never comes).
    for (auto until = Clock::now() + std::chrono::minutes(2); !slowEntered.load() && Clock::now() < until;) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    c();
  });
  auto r = get(ctx, svc.Origin() + "/slow");
  t.join();
  EXPECT_THAT(ErrOf(r), IsErr(Canceled));
  EXPECT_TRUE(online());
}

TEST_F(Watch, OtherHostsNeverTouchIt) {
  ASSERT_OK(get(Background(), svc.Origin() + "/status500"));
  ASSERT_TRUE(online());
  ASSERT_OK(get(Background(), other.Origin() + "/x"));  // another host answers (404)
  std::string gone = other.Origin();
  other.Stop();
  EXPECT_FALSE(get(Background(), gone + "/x"));  // and then refuses
  EXPECT_TRUE(online());
  std::string origin = svc.Origin();
  svc.Stop();
  EXPECT_FALSE(get(Background(), origin + "/x"));
  EXPECT_FALSE(online());
  net::TestServer third;
  ASSERT_TRUE(third.Start());
  // The reverse direction: while the service is offline, an answer from elsewhere must not turn
  // the flag on.
  ASSERT_OK(get(Background(), third.Origin() + "/x"));
  EXPECT_FALSE(online());
}

}  // namespace
}  // namespace zelvo::engine
