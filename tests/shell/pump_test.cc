// The event pump over a real upload: every engine event reaches the host
// in the engine's order however slow the host is, the engine never waits
// for the host, and stopping with events queued delivers them or gives up
// on a host that hangs, without a crash either way.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "harness.h"
#include "engine/engine_peer.h"

namespace zelvo::shell {
namespace {

using namespace testing;  // the shell harness: Rig, Emitted, DevServer, ...

class Pump : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(srv.Start()); }

  // Signs in, makes a box and offers `n` small files; gives the offer's
  // and the box's ids.
  std::pair<std::string, std::string> prepare(Rig& rig, int n) {
    rig.Value("SignInDev", R"(["anna@zelvo.test"])");
    const std::string expires = Time::Now().Add(std::chrono::hours(24 * 7)).Format();
    json::Value box = rig.Value("CreateBox", R"([{"recipientEmail":"bob@example.nl","expiresAt":")" + expires + R"("}])");
    std::vector<std::string> paths;
    for (int i = 0; i < n; i++) {
      paths.push_back(files.path() + "/bestand-" + std::to_string(i) + ".txt");
      engine::testing::writeFile(paths.back(), engine::testing::contents(1000 + 37 * i, i));
    }
    json::Value offer = rig.Value("OfferPaths", "[\"dialog\"," + jsonList(paths) + "]");
    if (!offer.is_object() || !box.is_object()) return {};
    return {offer["id"].get<std::string>(), box["id"].get<std::string>()};
  }

  // Waits until the engine has published the end of every job of `added`.
  static void waitUploads(EventRecorder& rec, const json::Value& added) {
    ASSERT_TRUE(added.is_object() && added["jobs"].is_array()) << added.dump();
    for (const auto& j : added["jobs"]) {
      ASSERT_TRUE(rec.waitFor(engine::testing::jobGoneOf(j["id"].get<std::string>(), true))) << j.dump();
    }
  }

  // The host's engine events must be the engine's own, in its order, and
  // at least the first `n` of them.
  static void expectSameOrder(Rig& rig, EventRecorder& rec, size_t n) {
    ASSERT_TRUE(rig.host->WaitEvents([&](const auto& evs) { return engineEvents(evs).size() >= n; }));
    std::vector<Emitted> got = engineEvents(rig.host->Events());
    std::vector<Emitted> want = emittedFor(rec.all());
    ASSERT_LE(got.size(), want.size()) << "the host got an event the engine never published";
    want.resize(got.size());
    for (size_t i = 0; i < got.size(); i++) ASSERT_EQ(got[i], want[i]) << "event " << i << " of " << got.size();
  }

  DevServer srv;
  zelvo::testing::TempDir files;
};

TEST_F(Pump, ASlowHostGetsEveryEventOfAnUploadInOrder) {
  Rig rig({.srv = &srv});
  EventRecorder rec(*rig.engine);
  rig.ctl->Start();
  auto [offer, box] = prepare(rig, 20);
  ASSERT_FALSE(offer.empty());
  rig.host->SetDelay(50ms);
  json::Value added = rig.Value("AcceptOffer", "[\"" + offer + "\",\"" + box + "\"]");
  ASSERT_EQ(added["added"], 20);
  waitUploads(rec, added);
  const size_t n = rec.all().size();
  expectSameOrder(rig, rec, n);
  // Every job's end reached the page, and the tray went back to idle.
  int gone = 0;
  for (const auto& e : rig.host->Named("zelvo:job.gone")) gone += e.value()["done"] == true;
  EXPECT_EQ(gone, 20);
  ASSERT_TRUE(rig.host->WaitTrays([](const auto& ts) { return !ts.empty() && ts.back() == TrayState{"Zelvo", false, false}; }));
  EXPECT_FALSE(rig.host->CalledOffThePump());
}

// The host takes nothing until released: the engine's uploads run to the
// end all the same, and a shutdown meanwhile delivers what was queued.
TEST_F(Pump, AHeldHostHoldsUpNeitherTheEngineNorTheShutdown) {
  Rig rig({.srv = &srv});
  EventRecorder rec(*rig.engine);
  rig.ctl->Start();
  auto [offer, box] = prepare(rig, 20);
  ASSERT_FALSE(offer.empty());
  rig.host->Hold();
  json::Value added = rig.Value("AcceptOffer", "[\"" + offer + "\",\"" + box + "\"]");
  waitUploads(rec, added);
  const size_t n = rec.all().size();
  std::thread stop([&] { rig.ctl->Shutdown(Background()); });
  rig.host->Release();
  stop.join();
  // Shutdown has returned: everything queued before it was delivered, and
  // nothing the engine published while closing (after the subscription
  // ended) was.
  std::vector<Emitted> got = engineEvents(rig.host->Events());
  EXPECT_GE(got.size(), n);
  expectSameOrder(rig, rec, n);
}

TEST(PumpStop, ShutdownGivesUpOnAHostThatHangsAndCallsItNoMore) {
  auto rig = std::make_unique<Rig>();
  rig->ctl->Start();
  ASSERT_TRUE(rig->host->WaitTrays([](const auto& ts) { return !ts.empty(); }));
  // Subscribed after the controller, so it hears each event after the
  // controller has queued it.
  EventRecorder rec(*rig->engine);
  rig->host->Hold();
  for (int i = 1; i <= 5; i++) {
    core::Totals t;
    t.Active = i;
    peer(rig->engine).emit(core::event_type::kTotals, t);
  }
  ASSERT_TRUE(rec.waitUntil([](const auto& evs) {
    return std::count_if(evs.begin(), evs.end(), [](const core::Event& e) { return e.Type == "totals"; }) == 5;
  }));
  ASSERT_TRUE(rig->host->WaitHeld());  // the pump is inside the host with the first one
  // That one may still be something the start published, not a totals;
  // the host records it only when it lets go.
  const size_t before = rig->host->Events().size();
  auto [ctx, cancel] = WithTimeout(Background(), 200ms);
  rig->ctl->Shutdown(ctx);  // returns although the host never takes an event
  std::weak_ptr<Controller> alive = rig->ctl;
  auto host = rig->host;
  rig->svc.reset();
  rig->ctl.reset();
  rig.reset();
  // The pump still owns the controller and finishes once the host lets go
  // of the one event it was given; the rest was dropped at the deadline.
  host->Release();
  for (int i = 0; i < 100000 && !alive.expired(); i++) std::this_thread::sleep_for(1ms);
  ASSERT_TRUE(alive.expired());
  EXPECT_EQ(host->Events().size(), before + 1) << "the host was called after the shutdown returned";
}

}  // namespace
}  // namespace zelvo::shell
