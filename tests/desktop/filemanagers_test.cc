// The file managers' actions: quoting of the program's path in each of
// them, uca.xml kept byte for byte around our element, and on/off leaving
// the folders as they were.
#include "desktop/filemanagers.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>

#include "base/files.h"
#include "support/matchers.h"
#include "support/tempdir.h"

namespace zelvo::desktop {
namespace {

// Every path under `root` with its bytes (folders as "<dir>").
std::map<std::string, std::string> listing(const std::string& root) {
  std::map<std::string, std::string> out;
  for (const auto& e : std::filesystem::recursive_directory_iterator(root)) {
    const std::string rel = e.path().string().substr(root.size()) + " " +
                            std::to_string(static_cast<int>(e.status().permissions()) & 0777);
    if (e.is_directory()) {
      out[rel] = "<dir>";
    } else {
      auto text = fs::ReadFile(e.path().string());
      out[rel] = text ? *text : "<unreadable>";
    }
  }
  return out;
}

void write(const std::string& path, const std::string& text) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::trunc | std::ios::binary) << text;
}

// Programs at awkward paths, and the words each file must hold for them.
struct Quoted {
  std::string exe, exec, shell;
};
const Quoted kQuoted[] = {
    {"/usr/bin/zelvo-desktop", "/usr/bin/zelvo-desktop", "/usr/bin/zelvo-desktop"},
    {"/opt/Zelvo Desktop/zelvo-desktop", R"("/opt/Zelvo Desktop/zelvo-desktop")", "'/opt/Zelvo Desktop/zelvo-desktop'"},
    {R"(/home/a"b/z)", R"("/home/a\\"b/z")", R"('/home/a"b/z')"},
    {"/home/$HOME/z", R"("/home/\\$HOME/z")", "'/home/$HOME/z'"},
    {R"(/home/a\b/z)", R"("/home/a\\\\b/z")", R"('/home/a\b/z')"},
    {"/home/it's/z", R"("/home/it's/z")", R"('/home/it'\''s/z')"},
    {"/home/élan/z", "/home/élan/z", "'/home/élan/z'"},
};

TEST(FileManagers, ProgramPathQuotedInEveryFile) {
  for (const auto& c : kQuoted) {
    EXPECT_EQ(ShellArg(c.exe), c.shell) << c.exe;
    EXPECT_NE(DolphinMenu(c.exe).find("\nExec=" + c.exec + " %F\n"), std::string::npos) << c.exe;
    EXPECT_NE(NemoAction(c.exe).find("\nExec=" + c.exec + " %F\n"), std::string::npos) << c.exe;
    EXPECT_NE(NautilusScript(c.exe).find("\nexec " + c.shell + " \"$@\"\n"), std::string::npos) << c.exe;
  }
  // In uca.xml the shell word is also XML text.
  EXPECT_NE(ThunarAction("/home/it's <a&b>/z").find("<command>&apos;/home/it&apos;\\&apos;&apos;s &lt;a&amp;b&gt;/z&apos; %F</command>"),
            std::string::npos);
}

// The script, run by a real shell as Nautilus runs it (in the folder shown,
// names relative to it), hands the program absolute paths, each one whole.
TEST(FileManagers, NautilusScriptPassesEachPathWhole) {
  zelvo::testing::TempDir dir;
  const std::string out = dir.path() + "/args";
  const std::string exe = dir.path() + "/my 'prog' $x";
  write(exe, "#!/bin/sh\nfor a do printf '%s\\n' \"$a\"; done > " + ShellArg(out) + "\n");
  ::chmod(exe.c_str(), 0700);
  const std::string script = dir.path() + "/script";
  write(script, NautilusScript(exe));
  ::chmod(script.c_str(), 0700);
  const std::string cmd = "cd " + ShellArg(dir.path()) + " && " + ShellArg(script) +
                          " 'met spatie.txt' /abs/élan.pdf \"it's \\\"q\\\" \\$HOME\\\\.txt\"";
  ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
  auto got = fs::ReadFile(out);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, dir.path() + "/met spatie.txt\n/abs/élan.pdf\n" + dir.path() + "/it's \"q\" $HOME\\.txt\n");
}

TEST(FileManagers, ThunarFileKeptByteForByteAroundOurAction) {
  const std::string exe = "/usr/bin/zelvo-desktop";
  struct {
    const char* name;
    std::string file;
  } cases[] = {
      {"Thunar's own", "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<actions>\n<action>\n\t<icon>utilities-terminal</icon>\n"
                       "\t<name>Open Terminal Here</name>\n\t<unique-id>1600000000000000-1</unique-id>\n"
                       "\t<command>exo-open --working-directory %f --launch TerminalEmulator</command>\n"
                       "\t<patterns>*</patterns>\n\t<directories/>\n</action>\n</actions>\n"},
      {"no line feeds, CRLF and a comment", "<?xml version=\"1.0\"?>\r\n<!-- mine -->\r\n<actions><action><name>x</name></action></actions>"},
      {"empty list", "<actions>\n</actions>\n"},
  };
  for (const auto& c : cases) {
    auto added = ThunarAdd(c.file, exe);
    ASSERT_TRUE(added) << c.name;
    EXPECT_NE(added->find(ThunarAction(exe)), std::string::npos) << c.name;
    EXPECT_EQ(ThunarRemove(*added), c.file) << c.name;
    // Adding again replaces ours rather than stacking a second one.
    auto twice = ThunarAdd(*added, "/opt/other");
    ASSERT_TRUE(twice) << c.name;
    EXPECT_EQ(twice->find(ThunarAction(exe)), std::string::npos) << c.name;
    EXPECT_EQ(ThunarRemove(*twice), c.file) << c.name;
  }
  EXPECT_FALSE(ThunarAdd("not an action list", exe));
  EXPECT_EQ(ThunarRemove("<actions>\n</actions>\n"), "<actions>\n</actions>\n");
}

TEST(FileManagers, OnThenOffLeavesTheFoldersAsBefore) {
  const std::string exe = "/opt/Zelvo Desktop/zelvo-desktop";
  const std::string uca = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<actions>\n<action><name>Mine</name>"
                          "<unique-id>1</unique-id></action>\n</actions>\n";
  struct {
    const char* name;
    std::map<std::string, std::string> before;  // relative to the home
  } cases[] = {
      {"folders there, empty", {{"/data/nautilus/scripts/.keep", ""}, {"/data/kio/servicemenus/.keep", ""},
                                {"/data/nemo/actions/.keep", ""}, {"/config/Thunar/.keep", ""}}},
      {"the user's own actions", {{"/data/nautilus/scripts/Mijn script", "#!/bin/sh\n"},
                                  {"/data/kio/servicemenus/mijn.desktop", "[Desktop Entry]\n"},
                                  {"/data/nemo/actions/mijn.nemo_action", "[Nemo Action]\n"},
                                  {"/config/Thunar/uca.xml", uca}}},
  };
  for (const auto& c : cases) {
    zelvo::testing::TempDir home;
    for (const auto& [rel, text] : c.before) write(home.path() + rel, text);
    ::chmod((home.path() + "/config/Thunar/uca.xml").c_str(), 0644);  // where there is one: its own mode
    zelvo::testing::TempDir own;
    const auto paths = FileManagerPathsFor(home.path() + "/data", home.path() + "/config", own.path());
    const auto before = listing(home.path());
    EXPECT_FALSE(FileManagersOn(paths)) << c.name;
    ASSERT_OK(SetFileManagers(paths, true, exe));
    EXPECT_TRUE(FileManagersOn(paths)) << c.name;
    struct stat st {};
    ASSERT_EQ(::stat(paths.Nautilus.c_str(), &st), 0);
    EXPECT_TRUE(st.st_mode & S_IXUSR) << c.name;
    ASSERT_EQ(::stat(paths.Dolphin.c_str(), &st), 0);
    EXPECT_TRUE(st.st_mode & S_IXUSR) << c.name;
    EXPECT_EQ(listing(home.path()).size(), before.size() + 3 + (c.before.contains("/config/Thunar/uca.xml") ? 0 : 1))
        << c.name;
    ASSERT_OK(SetFileManagers(paths, true, exe));  // twice on: still one of each
    EXPECT_EQ(fs::ReadFile(paths.Thunar)->find(kThunarId), fs::ReadFile(paths.Thunar)->rfind(kThunarId));
    ASSERT_OK(SetFileManagers(paths, false, exe));
    EXPECT_FALSE(FileManagersOn(paths)) << c.name;
    EXPECT_EQ(listing(home.path()), before) << c.name;
    ASSERT_OK(SetFileManagers(paths, false, exe));  // twice off: no error
  }
}

TEST(FileManagers, OneFileRemovedByHandShowsOff) {
  zelvo::testing::TempDir home;
  const auto paths = FileManagerPathsFor(home.path() + "/data", home.path() + "/config", home.path() + "/own");
  ASSERT_OK(SetFileManagers(paths, true, "/usr/bin/zelvo-desktop"));
  for (const std::string* p : {&paths.Nautilus, &paths.Dolphin, &paths.Nemo}) {
    ASSERT_OK(SetFileManagers(paths, true, "/usr/bin/zelvo-desktop"));
    ASSERT_EQ(std::remove(p->c_str()), 0);
    EXPECT_FALSE(FileManagersOn(paths)) << *p;
  }
  ASSERT_OK(SetFileManagers(paths, true, "/usr/bin/zelvo-desktop"));
  write(paths.Thunar, ThunarRemove(*fs::ReadFile(paths.Thunar)));
  EXPECT_FALSE(FileManagersOn(paths));
}

// Paths under `root`, folders with a trailing "/".
std::set<std::string> names(const std::string& root) {
  std::set<std::string> out;
  for (const auto& e : std::filesystem::recursive_directory_iterator(root)) {
    out.insert(e.path().string().substr(root.size() + 1) + (e.is_directory() ? "/" : ""));
  }
  return out;
}

// Off takes away the folders that on had to make once they are empty
// again, and nothing else: not a folder that was there (even empty), not
// one that now holds something of the user's, not the folders above that.
TEST(FileManagers, OffRemovesOnlyTheFoldersItMadeThatAreEmpty) {
  const std::set<std::string> actionFolders = {"data/", "config/", "data/nautilus/", "data/nautilus/scripts/", "data/kio/",
                                               "data/kio/servicemenus/", "data/nemo/", "data/nemo/actions/",
                                               "config/Thunar/"};
  struct {
    const char* name;
    std::set<std::string> folders;  // there before, empty
    std::set<std::string> added;    // put in by the user while on (a trailing "/": a folder)
    std::set<std::string> after;    // what stays besides "elsewhere/"
  } cases[] = {
      {"nothing there: every folder goes, the homes too", {}, {}, {}},
      {"the folders there, empty: all stay", actionFolders, {}, actionFolders},
      {"only the homes there: they stay", {"data/", "config/"}, {}, {"data/", "config/"}},
      {"a parent there, its child made", {"data/kio/"}, {}, {"data/", "data/kio/"}},
      {"the user's file in a folder we made keeps it and those above",
       {},
       {"data/nemo/actions/mijn.nemo_action"},
       {"data/", "data/nemo/", "data/nemo/actions/", "data/nemo/actions/mijn.nemo_action"}},
      {"another program's folder beside ours keeps the parent",
       {"config/"},
       {"data/kio/anders/"},
       {"config/", "data/", "data/kio/", "data/kio/anders/"}},
      {"uca.xml the user edited keeps the Thunar folder",
       {},
       {"config/Thunar/accels.scm"},
       {"config/", "config/Thunar/", "config/Thunar/accels.scm"}},
  };
  for (const auto& c : cases) {
    zelvo::testing::TempDir home;
    zelvo::testing::TempDir own;
    for (const auto& f : c.folders) std::filesystem::create_directories(home.path() + "/" + f);
    // An empty folder of the user's that a damaged record names: not ours to remove.
    std::filesystem::create_directories(home.path() + "/elsewhere");
    const auto paths = FileManagerPathsFor(home.path() + "/data", home.path() + "/config", own.path());
    write(paths.Made, home.path() + "/elsewhere\n");
    ASSERT_OK(SetFileManagers(paths, true, "/usr/bin/zelvo-desktop"));
    ASSERT_OK(SetFileManagers(paths, true, "/usr/bin/zelvo-desktop"));  // on again: the first one's folders stay recorded
    for (const auto& a : c.added) {
      if (a.ends_with("/")) {
        std::filesystem::create_directories(home.path() + "/" + a);
      } else {
        write(home.path() + "/" + a, "mijn\n");
      }
    }
    ASSERT_OK(SetFileManagers(paths, false, "/usr/bin/zelvo-desktop"));
    auto want = c.after;
    want.insert("elsewhere/");
    EXPECT_EQ(names(home.path()), want) << c.name;
    EXPECT_EQ(names(own.path()), std::set<std::string>{}) << c.name << ": the record goes with the actions";
  }
}

}  // namespace
}  // namespace zelvo::desktop
