// The autostart entry: its Exec line's quoting, the state read from the
// file, writing and removing it, and Debian's validator on what is written.
#include "desktop/autostart.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <fstream>

#include "base/files.h"
#include "support/matchers.h"
#include "support/tempdir.h"

namespace zelvo::desktop {
namespace {

TEST(Autostart, ExecArgQuotesWhatTheDesktopWouldSplit) {
  struct {
    std::string arg, want;
  } cases[] = {
      {"/usr/bin/zelvo-desktop", "/usr/bin/zelvo-desktop"},
      {"/opt/Zelvo Desktop/zelvo-desktop", R"("/opt/Zelvo Desktop/zelvo-desktop")"},
      // Inside quotes " ` $ \ take a backslash, which the string value
      // then doubles, as it doubles every backslash.
      {R"(/home/a"b/z)", R"("/home/a\\"b/z")"},
      {"/home/$HOME/z", R"("/home/\\$HOME/z")"},
      {R"(/home/a\b/z)", R"("/home/a\\\\b/z")"},
      {"/home/100%/z", R"("/home/100%%/z")"},
      {"/home/élan/z", "/home/élan/z"},
      {"", R"("")"},
  };
  for (const auto& c : cases) EXPECT_EQ(ExecArg(c.arg), c.want) << c.arg;
}

TEST(Autostart, StateIsTheFile) {
  zelvo::testing::TempDir dir;
  const std::string path = AutostartPath(dir.path());
  EXPECT_EQ(path, dir.path() + "/autostart/zelvo-desktop.desktop");
  EXPECT_FALSE(AutostartOn(path));
  ASSERT_OK(SetAutostart(path, true, "/usr/bin/zelvo-desktop"));
  EXPECT_TRUE(AutostartOn(path));
  auto text = fs::ReadFile(path);
  ASSERT_TRUE(text);
  EXPECT_NE(text->find("\nExec=/usr/bin/zelvo-desktop --hidden\n"), std::string::npos) << *text;

  // The desktop's own tools turn an entry off without removing it.
  struct {
    std::string text;
    bool on;
  } cases[] = {
      {"[Desktop Entry]\nType=Application\nExec=zelvo-desktop --hidden\n", true},
      {"[Desktop Entry]\nHidden=true\nExec=zelvo-desktop --hidden\n", false},
      {"[Desktop Entry]\nX-GNOME-Autostart-enabled=false\n", false},
      {"[Desktop Entry]\nExec=zelvo-desktop\n[Desktop Action x]\nHidden=true\n", true},
  };
  for (const auto& c : cases) {
    std::ofstream(path, std::ios::trunc) << c.text;
    EXPECT_EQ(AutostartOn(path), c.on) << c.text;
  }

  ASSERT_OK(SetAutostart(path, false, ""));
  EXPECT_FALSE(AutostartOn(path));
  struct stat st;
  EXPECT_NE(::stat(path.c_str(), &st), 0);
  // Off when it is already off is no error.
  EXPECT_OK(SetAutostart(path, false, ""));
}

TEST(Autostart, WrittenEntryPassesTheValidator) {
  zelvo::testing::TempDir dir;
  const std::string path = AutostartPath(dir.path());
  ASSERT_OK(SetAutostart(path, true, "/opt/Zelvo \"Desktop\"/zelvo-desktop"));
  FILE* p = ::popen(("desktop-file-validate " + path + " 2>&1").c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string out;
  char buf[512];
  while (size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  const int status = ::pclose(p);
  EXPECT_EQ(status, 0) << out;
  EXPECT_EQ(out, "") << "warnings count too";
}

}  // namespace
}  // namespace zelvo::desktop
