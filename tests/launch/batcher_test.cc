// The launch batcher: bursts become one batch, repeats go once per batch,
// the limit hands on at once, and a stale wait never flushes early.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

#include "launch/batcher.h"

namespace zelvo::launch {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using Paths = std::vector<std::string>;

// What a batcher handed on: each batch, when, and on which thread.
class Batches {
 public:
  struct batch {
    Paths paths;
    Clock::time_point at;
    std::thread::id thread;
  };

  Batcher::FlushFunc fn() {
    return [this](Paths p) {
      std::lock_guard lk(mu_);
      got_.push_back({std::move(p), Clock::now(), std::this_thread::get_id()});
      cv_.notify_all();
    };
  }
  // Waits (a minute at most, so a broken batcher fails instead of hanging)
  // until `n` batches arrived.
  bool waitFor(size_t n) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, 1min, [&] { return got_.size() >= n; });
  }
  std::vector<batch> all() {
    std::lock_guard lk(mu_);
    return got_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<batch> got_;  // guarded by mu_
};

constexpr Duration kNever = std::chrono::hours(1);

TEST(Batcher, RepeatsGoOncePerBatchInFirstSeenOrder) {
  Batches b;
  Batcher bt(kNever, b.fn());
  bt.Add({"/a", "/b", "/a"});
  bt.Add({"/b", "/c"});
  bt.Add({});
  bt.fire();
  // The seen set lives for one batch only.
  bt.Add({"/a"});
  bt.fire();
  bt.fire();  // nothing gathered: no empty batch
  auto got = b.all();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_THAT(got[0].paths, ElementsAre("/a", "/b", "/c"));
  EXPECT_THAT(got[1].paths, ElementsAre("/a"));
}

TEST(Batcher, TheLimitHandsOnAtOnceOnTheCallersThread) {
  Batches b;
  Batcher bt(kNever, b.fn());
  Paths first;
  for (int i = 0; i < 999; i++) first.push_back("/f" + std::to_string(i));
  bt.Add(first);
  EXPECT_TRUE(b.all().empty());
  bt.Add({"/f0", "/f1"});  // repeats do not count towards the limit
  EXPECT_TRUE(b.all().empty());
  bt.Add({"/last"});
  auto got = b.all();
  ASSERT_EQ(got.size(), 1u) << "the 1000th path must hand the batch on before Add returns";
  EXPECT_EQ(got[0].paths.size(), 1000u);
  EXPECT_EQ(got[0].paths.front(), "/f0");
  EXPECT_EQ(got[0].paths.back(), "/last");
  EXPECT_EQ(got[0].thread, std::this_thread::get_id());

  // One addition far over the limit goes out whole.
  Paths big;
  for (int i = 0; i < 1500; i++) big.push_back("/g" + std::to_string(i));
  bt.Add(big);
  got = b.all();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[1].paths, big);
}

// Every addition restarts the wait: additions closer together than the
// window land in one batch, even when the burst lasts longer than the
// window, and the batch leaves no sooner than a window after the last one.
TEST(Batcher, EachAdditionRestartsTheWindow) {
  constexpr Duration kWindow = 400ms;
  Batches b;
  Batcher bt(kWindow, b.fn());
  std::vector<Clock::time_point> before, after;
  for (int i = 0; i < 5; i++) {
    if (i > 0) std::this_thread::sleep_for(150ms);
    before.push_back(Clock::now());
    bt.Add({"/p" + std::to_string(i)});
    after.push_back(Clock::now());
  }
  ASSERT_GE(after.back() - before.front(), kWindow) << "the burst must outlast one window";
  ASSERT_TRUE(b.waitFor(1));
  // A wait started at the first addition would have gone out mid-burst.
  // Only pairs of additions that truly were within a window of each other
  // (whatever this machine's speed made of the sleeps) must share a batch.
  bool allClose = true;
  for (size_t i = 1; i < before.size(); i++) allClose = allClose && after[i] - before[i - 1] < kWindow;
  auto got = b.all();
  if (allClose) {
    ASSERT_EQ(got.size(), 1u);
    EXPECT_THAT(got[0].paths, ElementsAre("/p0", "/p1", "/p2", "/p3", "/p4"));
  }
  EXPECT_GE(got.back().at, before.back() + kWindow);
  EXPECT_NE(got.back().thread, std::this_thread::get_id());
}

// A wait that was already running when the limit handed its batch on must
// not flush the next batch at the old moment.
TEST(Batcher, AStaleWaitDoesNotFlushTheNextBatchEarly) {
  constexpr Duration kWindow = 300ms;
  Batches b;
  Batcher bt(kWindow, b.fn());
  bt.Add({"/first"});
  Paths rest;
  for (int i = 0; i < 999; i++) rest.push_back("/r" + std::to_string(i));
  bt.Add(rest);
  ASSERT_EQ(b.all().size(), 1u);
  const Clock::time_point before = Clock::now();
  bt.Add({"/next"});
  ASSERT_TRUE(b.waitFor(2));
  auto got = b.all();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_THAT(got[1].paths, ElementsAre("/next"));
  EXPECT_GE(got[1].at, before + kWindow);
}

TEST(Batcher, StopDropsWhatIsGatheredAndIgnoresLaterAdditions) {
  Batches b;
  {
    Batcher bt(kNever, b.fn());
    bt.Add({"/a"});
    bt.Stop();
    bt.Add({"/b"});
    bt.fire();
  }
  EXPECT_TRUE(b.all().empty());
}

// Adds from many threads at once: every path is handed on exactly once.
TEST(Batcher, ConcurrentAdditionsLoseAndRepeatNothing) {
  Batches b;
  Batcher bt(kNever, b.fn());
  std::vector<std::thread> ts;
  for (int t = 0; t < 8; t++) {
    ts.emplace_back([&bt, t] {
      for (int i = 0; i < 100; i++) bt.Add({"/p" + std::to_string((t * 37 + i) % 500), "/q" + std::to_string(i)});
    });
  }
  for (auto& t : ts) t.join();
  bt.fire();
  auto got = b.all();
  ASSERT_EQ(got.size(), 1u);
  std::set<std::string> unique(got[0].paths.begin(), got[0].paths.end());
  EXPECT_EQ(unique.size(), got[0].paths.size()) << "a path was handed on twice";
  std::set<std::string> want;
  for (int t = 0; t < 8; t++) {
    for (int i = 0; i < 100; i++) {
      want.insert("/p" + std::to_string((t * 37 + i) % 500));
      want.insert("/q" + std::to_string(i));
    }
  }
  EXPECT_EQ(unique, want);
}

}  // namespace
}  // namespace zelvo::launch
