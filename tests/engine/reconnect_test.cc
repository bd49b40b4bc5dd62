// The pause between the background connection loops' tries.
#include "engine/reconnect.h"

#include <gtest/gtest.h>

#include <vector>

namespace zelvo::engine {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// Each step: whether the wait before it was cut short by a nudge, and the
// pause that comes next.
TEST(ReconnectPause, DoublesUpToAMinuteAndStartsOverAfterANudge) {
  struct Case {
    const char* name;
    Duration first;
    std::vector<bool> nudges;
    std::vector<Duration> pauses;  // before the first try, then after each
  };
  const Case cases[] = {
      {"no hook: two seconds",
       Duration::zero(),
       {false, false, false},
       {seconds(2), seconds(4), seconds(8), seconds(16)}},
      {"a negative hook counts as none", milliseconds(-5), {}, {seconds(2)}},
      {"at most a minute", seconds(20), {false, false, false}, {seconds(20), seconds(40), seconds(60), seconds(60)}},
      {"a nudge starts over",
       milliseconds(20),
       {false, false, true, false},
       {milliseconds(20), milliseconds(40), milliseconds(80), milliseconds(20), milliseconds(40)}},
  };
  for (const auto& c : cases) {
    reconnectPause p(c.first);
    std::vector<Duration> got{p.now()};
    for (bool nudged : c.nudges) {
      p.next(nudged);
      got.push_back(p.now());
    }
    EXPECT_EQ(got, c.pauses) << c.name;
  }
}

}  // namespace
}  // namespace zelvo::engine
