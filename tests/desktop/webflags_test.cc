#include "desktop/webflags.h"

#include <gtest/gtest.h>

namespace zelvo::desktop {
namespace {

TEST(WebFlags, EveryRemoteDebuggingSwitchGoesTheRestStays) {
  struct Case {
    const char* flags;
    const char* kept;
  } cases[] = {
      {"--remote-debugging-port=9222", ""},
      {"-remote-debugging-port=9222", ""},
      {"--remote-debugging-pipe", ""},
      {"--remote-debugging-address=0.0.0.0 --remote-debugging-port=1", ""},
      {"--remote-debugging-socket-name=x", ""},
      {"--remote-allow-origins=*", ""},
      {"--no-sandbox --remote-debugging-port=9222 --disable-gpu", "--no-sandbox --disable-gpu"},
      {"  --disable-gpu\t--remote-debugging-port=9222\n", "--disable-gpu"},
      {"--disable-gpu --enable-logging", "--disable-gpu --enable-logging"},
      // Not a switch, and not one of these.
      {"remote-debugging-port=9222", "remote-debugging-port=9222"},
      {"--remote-fonts --debugging-port=1", "--remote-fonts --debugging-port=1"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(WithoutRemoteDebugging(c.flags), c.kept) << c.flags;
}

}  // namespace
}  // namespace zelvo::desktop
