#include "engine/dispatcher.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "engine_fixture.h"
#include "support/matchers.h"
#include "engine_peer.h"

namespace zelvo::engine {
namespace {

using namespace std::chrono_literals;
using zelvo::testing::TempDir;

core::Event notice(int n) {
  return core::Event{"notice", Time::Now(), core::Notice{"info", "", std::to_string(n)}};
}
int number(const core::Event& ev) { return std::stoi(std::get<core::Notice>(ev.Data).Message); }

// Several subscribers see every event in publishing order while one of
// them calls back into the engine (status, a new subscription, ending its
// own) from inside its handler.
TEST(Dispatcher, InOrderToAllWhileHandlersCallBack) {
  TempDir d;
  auto e = testing::mustEngine(testing::testOptions(d.path()));
  ASSERT_OK(e->Start(Background()));

  constexpr int kEvents = 500;
  std::mutex mu;
  std::condition_variable cv;
  std::vector<int> a, b, late;
  std::function<void()> endB;
  std::atomic<int> statusCalls{0};
  bool subscribedLate = false;

  e->Subscribe([&](const core::Event& ev) {
    if (ev.Type != "notice") return;  // the engine's own status events
    if (e->Status(Background())) statusCalls++;  // back into the engine
    std::lock_guard lk(mu);
    a.push_back(number(ev));
    if (number(ev) == 100 && !subscribedLate) {
      subscribedLate = true;
      e->Subscribe([&](const core::Event& ev2) {
        if (ev2.Type != "notice") return;
        std::lock_guard lk2(mu);
        late.push_back(number(ev2));
        cv.notify_all();
      });
    }
    cv.notify_all();
  });
  endB = e->Subscribe([&](const core::Event& ev) {
    if (ev.Type != "notice") return;
    std::lock_guard lk(mu);
    b.push_back(number(ev));
    if (number(ev) == 249) endB();  // ends its own subscription
  });

  std::thread producer([&] {
    for (int i = 0; i < kEvents; ++i) peer(e).emit("notice", core::Notice{"info", "", std::to_string(i)});
  });
  producer.join();
  std::unique_lock lk(mu);
  ASSERT_TRUE(cv.wait_for(lk, 2min, [&] { return a.size() == kEvents && !late.empty() && late.back() == kEvents - 1; }));
  for (int i = 0; i < kEvents; ++i) ASSERT_EQ(a[i], i);
  ASSERT_EQ(b.size(), 250u);
  for (int i = 0; i < 250; ++i) ASSERT_EQ(b[i], i);
  // The late subscriber starts with some event after 100 and then sees each in order.
  for (size_t i = 1; i < late.size(); ++i) ASSERT_EQ(late[i], late[i - 1] + 1);
  EXPECT_GT(late.front(), 100);
  EXPECT_EQ(statusCalls.load(), kEvents);
  lk.unlock();
  EXPECT_OK(e->Close(Background()));
}

TEST(Dispatcher, CloseDeliversQueuedThenDrops) {
  dispatcher dp;
  std::vector<int> got;
  std::mutex mu;
  std::atomic<bool> gate{false};
  dp.subscribe([&](const core::Event& ev) {
    while (!gate.load()) std::this_thread::sleep_for(1ms);
    std::lock_guard lk(mu);
    got.push_back(number(ev));
  });
  for (int i = 0; i < 3; ++i) dp.emit(notice(i));
  gate = true;
  dp.close(2min);  // returns once the queued events are delivered; the bound is for a hang
  dp.emit(notice(99));  // after close: dropped
  // Room for a wrongly queued 99 to arrive; the delivery thread has ended
  // already, so on a slow machine this can only miss a fault, never fail.
  std::this_thread::sleep_for(20ms);
  std::lock_guard lk(mu);
  EXPECT_EQ(got, (std::vector<int>{0, 1, 2}));
}

TEST(Dispatcher, CloseGivesUpOnABlockedHandler) {
  auto release = std::make_shared<std::atomic<bool>>(false);
  auto entered = std::make_shared<std::atomic<bool>>(false);
  auto dp = std::make_unique<dispatcher>();
  dp->subscribe([release, entered](const core::Event&) {
    *entered = true;
    while (!release->load()) std::this_thread::sleep_for(1ms);
  });
  dp->emit(notice(1));
  while (!entered->load()) std::this_thread::sleep_for(1ms);  // the handler is blocked now
  auto start = std::chrono::steady_clock::now();
  dp->close(200ms);
  // close returned although the handler still blocks; it must not have
  // waited for the handler (which would never end without `release`).
  EXPECT_FALSE(release->load());
  (void)start;
  dp.reset();       // destroying it while the handler runs is safe
  release->store(true);
}

TEST(Dispatcher, EventsWithoutSubscribersGoToNobody) {
  dispatcher dp;
  dp.emit(notice(1));
  std::vector<int> got;
  std::mutex mu;
  std::condition_variable cv;
  ASSERT_TRUE(dp.flush(2min));  // 1 has had its turn, with nobody subscribed
  auto end = dp.subscribe([&](const core::Event& ev) {
    std::lock_guard lk(mu);
    got.push_back(number(ev));
    cv.notify_all();
  });
  dp.emit(notice(2));
  std::unique_lock lk(mu);
  ASSERT_TRUE(cv.wait_for(lk, 2min, [&] { return !got.empty(); }));
  EXPECT_EQ(got, std::vector<int>{2});
  lk.unlock();
  end();
  end();  // a second call does nothing
}

}  // namespace
}  // namespace zelvo::engine

namespace zelvo::engine {
namespace {

// Ending a subscription waits for a delivery that is running its handler,
// so the handler's state may be freed right after.
TEST(Dispatcher, EndingASubscriptionWaitsForItsRunningHandler) {
  dispatcher dp;
  std::atomic<bool> inHandler{false}, handlerDone{false};
  // The handler outlasts the moment end() is called by 100 ms. Should the
  // test thread be held up past that, the handler has simply finished
  // first and the test cannot fail for it; end() gives up on a running
  // handler only after 3 s, and this one needs its 100 ms.
  auto end = dp.subscribe([&](const core::Event&) {
    inHandler = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    handlerDone = true;
  });
  dp.emit(core::Event{"notice", Time::Now(), core::Notice{"info", "", "1"}});
  while (!inHandler.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  end();
  EXPECT_TRUE(handlerDone.load());
}

}  // namespace
}  // namespace zelvo::engine
