// The settings file: what each stored form reads as, the exact bytes and
// permissions a save leaves, and the failures that keep the old file.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>

#include "base/files.h"
#include "shell/settings.h"
#include "support/matchers.h"
#include "support/tempdir.h"

namespace zelvo::shell {
namespace {

using zelvo::testing::IsErr;
using zelvo::testing::TempDir;

void writeText(const std::string& path, const std::string& text) {
  std::ofstream f(path, std::ios::binary);
  f << text;
}

std::string readText(const std::string& path) {
  auto r = fs::ReadFile(path);
  return r ? *r : "<unreadable: " + r.error().Text() + ">";
}

std::vector<std::string> entries(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

const Settings kDefaults{true, true, false};

struct LoadCase {
  std::string name;
  std::optional<std::string> file;  // nullopt: no file at all
  Settings want;

  friend void PrintTo(const LoadCase& c, std::ostream* os) { *os << c.name; }
};

class LoadTable : public ::testing::TestWithParam<LoadCase> {};

TEST_P(LoadTable, ReadsOverTheDefaultsOrFallsBackWhole) {
  TempDir dir;
  if (GetParam().file) writeText(dir / "shell.json", *GetParam().file);
  EXPECT_EQ(LoadSettings(dir.path()), GetParam().want);
}

std::string nested(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

INSTANTIATE_TEST_SUITE_P(
    Files, LoadTable,
    ::testing::Values(
        LoadCase{"Missing", std::nullopt, kDefaults},
        LoadCase{"AllSet", R"({"v":1,"explorerMenu":false,"closeToTray":false,"trayHintShown":true,"notifications":false})",
                 {false, false, true, false}},
        LoadCase{"OnlyVersion", R"({"v":1})", kDefaults},
        LoadCase{"OneMember", R"({"v":1,"closeToTray":false})", {true, false, false}},
        // A file from before notifications were a setting has them on.
        LoadCase{"NotificationsOff", R"({"v":1,"notifications":false})", {true, true, false, false}},
        LoadCase{"NotificationsAsText", R"({"v":1,"notifications":"nee"})", kDefaults},
        LoadCase{"NullKeepsDefault", R"({"v":1,"closeToTray":null,"trayHintShown":true})", {true, true, true}},
        LoadCase{"UnknownMemberIgnored", R"({"v":1,"later":7,"trayHintShown":true})", {true, true, true}},
        LoadCase{"FutureVersion", R"({"v":2,"explorerMenu":false,"closeToTray":false,"trayHintShown":true})",
                 kDefaults},
        LoadCase{"NoVersion", R"({"explorerMenu":false})", kDefaults},
        LoadCase{"VersionAsText", R"({"v":"1","closeToTray":false})", kDefaults},
        // A member of the wrong type spoils the whole file, not just itself.
        LoadCase{"WrongType", R"({"v":1,"trayHintShown":true,"closeToTray":"nee"})", kDefaults},
        LoadCase{"Truncated", R"({"v":1,"closeToTray":fa)", kDefaults},
        LoadCase{"TrailingGarbage", R"({"v":1,"closeToTray":false}x)", kDefaults},
        LoadCase{"NotAnObject", R"([1,false])", kDefaults},
        LoadCase{"Empty", "", kDefaults},
        LoadCase{"DeeplyNested", R"({"v":1,"closeToTray":false,"x":)" + nested(100000) + "}", kDefaults},
        LoadCase{"Oversized", R"({"v":1,"closeToTray":false})" + std::string(100 << 10, ' '), kDefaults}),
    [](const auto& info) { return info.param.name; });

TEST(Settings, UnreadableFileGivesTheDefaults) {
  TempDir dir;
  // A folder where the file should be cannot be read as one.
  ASSERT_EQ(::mkdir((dir / "shell.json").c_str(), 0700), 0);
  EXPECT_EQ(LoadSettings(dir.path()), kDefaults);
  EXPECT_EQ(LoadSettings(""), kDefaults);
}

TEST(Settings, SaveWritesTheExactBytesOwnerOnly) {
  struct {
    Settings s;
    std::string bytes;
  } cases[] = {
      {kDefaults, "{\"v\":1,\"explorerMenu\":true,\"closeToTray\":true,\"trayHintShown\":false,\"notifications\":true}\n"},
      {{false, true, true}, "{\"v\":1,\"explorerMenu\":false,\"closeToTray\":true,\"trayHintShown\":true,\"notifications\":true}\n"},
      {{true, true, false, false},
       "{\"v\":1,\"explorerMenu\":true,\"closeToTray\":true,\"trayHintShown\":false,\"notifications\":false}\n"},
      {{true, false, false}, "{\"v\":1,\"explorerMenu\":true,\"closeToTray\":false,\"trayHintShown\":false,\"notifications\":true}\n"},
  };
  TempDir dir;
  for (const auto& c : cases) {
    ASSERT_OK(SaveSettings(dir.path(), c.s));
    EXPECT_EQ(readText(dir / "shell.json"), c.bytes);
    EXPECT_EQ(EncodeSettings(c.s), c.bytes);
    EXPECT_EQ(LoadSettings(dir.path()), c.s);
    struct stat st;
    ASSERT_EQ(::stat((dir / "shell.json").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_THAT(entries(dir.path()), ::testing::ElementsAre("shell.json")) << "a temporary file stayed behind";
  }
}

// The file system's own record of the save: one temporary file named
// "shell.json." + random + ".tmp", created in the folder and renamed.
TEST(Settings, SaveGoesThroughANamedTemporaryFile) {
  TempDir dir;
  int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_GE(::inotify_add_watch(fd, dir.path().c_str(), IN_CREATE | IN_MOVED_FROM | IN_MOVED_TO), 0);
  ASSERT_OK(SaveSettings(dir.path(), kDefaults));
  std::vector<std::pair<uint32_t, std::string>> seen;
  alignas(inotify_event) char buf[4096];
  ssize_t n = ::read(fd, buf, sizeof buf);
  for (char* p = buf; n > 0 && p < buf + n;) {
    auto* ev = reinterpret_cast<inotify_event*>(p);
    seen.emplace_back(ev->mask & (IN_CREATE | IN_MOVED_FROM | IN_MOVED_TO), ev->len ? ev->name : "");
    p += sizeof(inotify_event) + ev->len;
  }
  ::close(fd);
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].first, static_cast<uint32_t>(IN_CREATE));
  EXPECT_TRUE(std::regex_match(seen[0].second, std::regex(R"(shell\.json\.[A-Za-z0-9]{6}\.tmp)"))) << seen[0].second;
  EXPECT_EQ(seen[1], std::make_pair(static_cast<uint32_t>(IN_MOVED_FROM), seen[0].second));
  EXPECT_EQ(seen[2], std::make_pair(static_cast<uint32_t>(IN_MOVED_TO), std::string("shell.json")));
}

TEST(Settings, SaveCreatesMissingFolders) {
  TempDir root;
  const std::string dir = root / "a/b/Zelvo";
  ASSERT_OK(SaveSettings(dir, {false, false, true}));
  EXPECT_EQ(LoadSettings(dir), (Settings{false, false, true}));
  struct stat st;
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST(Settings, FailedSavesKeepTheOldFileAndLeaveNoTemporaryFile) {
  EXPECT_THAT(SaveSettings("", kDefaults), IsErr(ErrNoDataDir));
  EXPECT_EQ(ErrNoDataDir.Text(), "shell: geen gegevensmap");

  TempDir root;
  // A data directory below a plain file cannot be made.
  writeText(root / "file", "x");
  EXPECT_TRUE(SaveSettings(root / "file/Zelvo", kDefaults));

  // A non-empty folder in the file's place refuses the rename; the folder
  // and what it holds stay as they were.
  TempDir dir;
  ASSERT_EQ(::mkdir((dir / "shell.json").c_str(), 0700), 0);
  writeText(dir / "shell.json/keep", "old");
  Err err = SaveSettings(dir.path(), {false, false, false});
  EXPECT_TRUE(err);
  EXPECT_EQ(readText(dir / "shell.json/keep"), "old");
  EXPECT_THAT(entries(dir.path()), ::testing::ElementsAre("shell.json"));
}

TEST(Settings, PageFormHasNoVersion) {
  EXPECT_EQ(json::Encode(ToJSON(Settings{true, false, true})),
            R"({"explorerMenu":true,"closeToTray":false,"trayHintShown":true,"notifications":true})");
}

// --- The tray.

struct TrayCase {
  std::string name;
  core::Totals t;
  TrayState want;

  friend void PrintTo(const TrayCase& c, std::ostream* os) { *os << c.name; }
};

class TrayTable : public ::testing::TestWithParam<TrayCase> {};

TEST_P(TrayTable, TooltipAndMenu) { EXPECT_EQ(TrayFor(GetParam().t), GetParam().want); }

core::Totals totals(int64_t active, int64_t waiting, int64_t paused, int64_t failed, int64_t sent = 0,
                    int64_t total = 0) {
  core::Totals t;
  t.Active = active;
  t.Waiting = waiting;
  t.Paused = paused;
  t.Failed = failed;
  t.SentBytes = sent;
  t.TotalBytes = total;
  return t;
}

INSTANTIATE_TEST_SUITE_P(
    Totals, TrayTable,
    ::testing::Values(
        TrayCase{"Idle", totals(0, 0, 0, 0), {"Zelvo", false, false}},
        TrayCase{"OneActiveNoBytes", totals(1, 0, 0, 0, 0, 0), {"Zelvo: 1 upload bezig, 0%", true, false}},
        TrayCase{"ThreeActive", totals(3, 0, 0, 0, 42, 100), {"Zelvo: 3 uploads bezig, 42%", true, false}},
        TrayCase{"PercentRoundsDown", totals(2, 0, 0, 0, 999, 1000), {"Zelvo: 2 uploads bezig, 99%", true, false}},
        TrayCase{"SentOverTotal", totals(1, 0, 0, 0, 150, 100), {"Zelvo: 1 upload bezig, 100%", true, false}},
        TrayCase{"NegativeSent", totals(1, 0, 0, 0, -5, 100), {"Zelvo: 1 upload bezig, 0%", true, false}},
        TrayCase{"HugeTotals", totals(1, 0, 0, 0, int64_t{1} << 62, (int64_t{1} << 62) + 1),
                 {"Zelvo: 1 upload bezig, 99%", true, false}},
        TrayCase{"ActiveBeforeWaiting", totals(1, 4, 2, 1, 1, 2), {"Zelvo: 1 upload bezig, 50%", true, true}},
        TrayCase{"WaitingAndPaused", totals(0, 2, 1, 0), {"Zelvo: 2 uploads wacht", true, true}},
        TrayCase{"OneWaiting", totals(0, 1, 0, 0), {"Zelvo: 1 upload wacht", true, false}},
        TrayCase{"FailedAndPaused", totals(0, 0, 1, 1), {"Zelvo: 1 upload vraagt aandacht", false, true}},
        TrayCase{"FailedOnly", totals(0, 0, 0, 2), {"Zelvo: 2 uploads vraagt aandacht", false, false}},
        TrayCase{"PausedOnly", totals(0, 0, 3, 0), {"Zelvo: 3 uploads gepauzeerd", false, true}}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace zelvo::shell
