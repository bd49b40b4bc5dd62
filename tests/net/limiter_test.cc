// The upload limiter's accounting on a clock of the test's own: what it
// gives over time at a rate, shared between takers, across changes of the
// rate and after idle time.
#include <gtest/gtest.h>

#include <vector>

#include "net/limiter.h"

namespace zelvo::net {
namespace {

using namespace std::chrono_literals;
using TP = Limiter::TimePoint;

constexpr int64_t MiB = 1 << 20;
constexpr size_t kWant = 512 * 1024;  // what the transport asks for at most

// Takes every millisecond for `d` from `from` (the last take at `d` less a
// millisecond), round robin over `takers`, each asking kWant; what each got.
std::vector<int64_t> drain(Limiter& l, TP from, std::chrono::milliseconds d, int takers = 1) {
  std::vector<int64_t> got(takers, 0);
  int turn = 0;
  for (auto t = from; t < from + d; t += 1ms) {
    for (int i = 0; i < takers; ++i) {
      int who = (turn + i) % takers;
      got[who] += static_cast<int64_t>(l.Take(kWant, t));
    }
    ++turn;
  }
  return got;
}

int64_t sum(const std::vector<int64_t>& v) {
  int64_t s = 0;
  for (auto x : v) s += x;
  return s;
}

TEST(Limiter, WithoutARateEverythingGoesAtOnce) {
  Limiter l;
  EXPECT_EQ(l.Take(kWant, TP{} + 1s), kWant);
  l.SetRate(MiB);
  l.SetRate(0);
  EXPECT_EQ(l.Take(kWant, TP{} + 2s), kWant);
  EXPECT_EQ(l.ReadyAt(TP{} + 2s), TP{} + 2s);
}

TEST(Limiter, GivesTheRateOverTimeToOneOrManyTogether) {
  struct Case {
    int64_t rate;
    int takers;
  } cases[] = {{MiB, 1}, {8 * MiB, 1}, {8 * MiB, 2}, {8 * MiB, 3}, {100 * 1024, 2}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.rate) + " B/s, " + std::to_string(c.takers) + " takers");
    Limiter l;
    l.SetRate(c.rate);
    TP t0 = TP{} + 100s;
    auto got = drain(l, t0, 10s, c.takers);
    // It starts empty and the last take is at 9.999 s, so at most that much
    // of the rate, short by less than one grain: however many take.
    int64_t due = c.rate * 9999 / 1000;
    EXPECT_LE(sum(got), due);
    EXPECT_GE(sum(got), due - 16 * 1024);
  }
}

TEST(Limiter, ARateChangeAppliesToTheNextBytes) {
  Limiter l;
  l.SetRate(MiB);
  TP t0 = TP{} + 100s;
  int64_t slow = sum(drain(l, t0, 5s));
  l.SetRate(4 * MiB);
  int64_t fast = sum(drain(l, t0 + 5s, 5s));
  // Each span's last take is a millisecond before its end; the new rate
  // starts from an empty bucket.
  EXPECT_NEAR(static_cast<double>(slow), 5.0 * MiB - MiB / 1000.0, 16.0 * 1024);
  EXPECT_NEAR(static_cast<double>(fast), 20.0 * MiB - 4 * MiB / 1000.0, 16.0 * 1024);
  // Lowered again: nothing saved up under the higher rate goes out at once.
  l.SetRate(MiB);
  EXPECT_EQ(l.Take(kWant, t0 + 10s), 0u);
  // Off: at once.
  l.SetRate(0);
  EXPECT_EQ(l.Take(kWant, t0 + 10s), kWant);
}

TEST(Limiter, IdleTimeSavesUpAtMostATenthOfASecond) {
  Limiter l;
  l.SetRate(8 * MiB);
  TP t0 = TP{} + 100s;
  EXPECT_EQ(l.Take(kWant, t0), 0u);  // it starts empty
  EXPECT_EQ(l.Take(8 * MiB, t0 + 60s), static_cast<size_t>(8 * MiB / 10));
  EXPECT_EQ(l.Take(kWant, t0 + 60s), 0u);
}

TEST(Limiter, ReadyWhenAGrainHasComeAndNotBefore) {
  Limiter l;
  l.SetRate(16 * 1024);  // a grain a second
  TP t0 = TP{} + 100s;
  EXPECT_EQ(l.Take(kWant, t0), 0u);
  EXPECT_EQ(l.ReadyAt(t0), t0 + 1s);
  EXPECT_EQ(l.Take(kWant, t0 + 999ms), 0u);
  EXPECT_EQ(l.Take(kWant, t0 + 1s), 16u * 1024);
  // Less than a grain is given when that is all that is asked for.
  EXPECT_EQ(l.Take(100, t0 + 1s + 7ms), 100u);
}

}  // namespace
}  // namespace zelvo::net
