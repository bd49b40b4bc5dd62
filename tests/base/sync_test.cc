/*
 * Checks that WaitGroup::Wait returns true once the count is back at zero, and false when its
 * context ends first.
 */
#include "base/sync.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace zelvo {
namespace {

using namespace std::chrono_literals;

TEST(WaitGroup, WaitEndsWithTheLastDone) {
  WaitGroup wg;
  std::atomic<int> finished{0};
  std::vector<std::thread> ts;
  for (int i = 0; i < 4; ++i) {
    wg.Add();
    ts.emplace_back([&] {
      // Counted before Done, so all four must show as soon as Wait returns, before the joins.
      finished++;
      wg.Done();
    });
  }
  EXPECT_TRUE(wg.Wait(Background()));
  EXPECT_EQ(finished.load(), 4);
  for (auto& t : ts) t.join();
}

TEST(WaitGroup, WaitWithContextGivesUpWhenItEnds) {
  WaitGroup wg;
  // Its Done comes only after the first Wait, so nothing but the cancel can end that wait.
  wg.Add();
  auto [ctx, cancel] = WithCancel(Background());
  std::thread canceller([c = cancel] { c(); });
  EXPECT_FALSE(wg.Wait(ctx));
  canceller.join();
  wg.Done();
  EXPECT_TRUE(wg.Wait(ctx));  // already at zero: true even on an ended context
}

}  // namespace
}  // namespace zelvo
