#include "entry/entry.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <sstream>

#include <gtest/gtest.h>

#include "base/build_settings.h"
#include "base/files.h"
#include "entry/dist.h"
#include "support/matchers.h"
#include "support/tempdir.h"

namespace zelvo::entry {
namespace {

using zelvo::testing::TempDir;

// A page with the three files the host cannot do without.
const FileTree& smallPage() {
  static const FileTree t{{{"index.html", false, "<!doctype html>"},
                           {"style.css", false, ""},
                           {"js", true, {}},
                           {"js/main.js", false, ""}}};
  return t;
}

Program withHost(HostRun host) {
  Program p;
  p.Host = std::move(host);
  p.Dist = [] { return Result<FileTree>(smallPage()); };
  return p;
}

// Sets environment variables for one test and puts them back after.
class Env {
 public:
  void set(const char* name, const char* value) {
    const char* old = std::getenv(name);
    saved_.push_back({name, old ? std::optional<std::string>(old) : std::nullopt});
    if (value) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~Env() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->second) {
        ::setenv(it->first.c_str(), it->second->c_str(), 1);
      } else {
        ::unsetenv(it->first.c_str());
      }
    }
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST(Inspect, OnlyASingleKnownSwitchIsHandled) {
  struct Case {
    std::vector<std::string> args;
    bool handled;
    std::string out;
  };
  const Case cases[] = {
      {{"--version"}, true, "Zelvo 0.1.2\n"},
      {{"--version", "x"}, false, ""},
      {{}, false, ""},
      {{"--VERSION"}, false, ""},
      {{"/tmp/file.pdf"}, false, ""},
  };
  for (const auto& c : cases) {
    std::ostringstream out;
    Inspected r = inspect(c.args, Program{}, out);
    EXPECT_EQ(r.handled, c.handled);
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(out.str(), c.out);
  }
}

TEST(Program, VersionSwitchOfTheRealBinary) {
  FILE* p = ::popen((std::string(ZELVO_DESKTOP_BIN) + " --version").c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string out;
  char buf[256];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  int status = ::pclose(p);
  EXPECT_EQ(out, "Zelvo 0.1.2\n");
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST(DataDir, PerPlatform) {
  Env env;
  env.set("HOME", "/home/an");
  env.set("XDG_CONFIG_HOME", nullptr);
  env.set("LOCALAPPDATA", "/c/Users/an/AppData/Local");
  EXPECT_EQ(*DataDir("linux"), "/home/an/.config/Zelvo");
  EXPECT_EQ(*DataDir("darwin"), "/home/an/Library/Application Support/Zelvo");
  EXPECT_EQ(*DataDir("windows"), "/c/Users/an/AppData/Local/Zelvo");
  env.set("XDG_CONFIG_HOME", "/xdg");
  EXPECT_EQ(*DataDir("linux"), "/xdg/Zelvo");
  env.set("XDG_CONFIG_HOME", "relative");
  EXPECT_FALSE(DataDir("linux"));
  env.set("XDG_CONFIG_HOME", "");
  env.set("HOME", "");
  EXPECT_FALSE(DataDir("linux"));
  EXPECT_FALSE(DataDir("darwin"));
}

TEST(Run, NoHomeDirectoryIsAnErrorLine) {
  Env env;
  env.set("HOME", "");
  env.set("XDG_CONFIG_HOME", nullptr);
  bool hostRan = false;
  HostRun host = [&](const AppConfig&) {
    hostRan = true;
    return Err();
  };
  std::ostringstream out, err;
  char prog[] = "zelvo-desktop";
  char* argv[] = {prog, nullptr};
  EXPECT_EQ(Main(1, argv, withHost(host), out, err), 1);
  EXPECT_FALSE(hostRan);
  EXPECT_EQ(err.str().rfind("Zelvo: gegevensmap niet gevonden: ", 0), 0u) << err.str();
  EXPECT_EQ(err.str().back(), '\n');
}

TEST(Run, FillsTheConfigAndBuildsTheEngine) {
  TempDir d;
  Env env;
  env.set("XDG_CONFIG_HOME", d.path().c_str());
  AppConfig seen;
  std::shared_ptr<core::Core> built;
  HostRun host = [&](const AppConfig& c) {
    seen = c;
    auto core = c.Build(Deps{});
    // Without a reachable system secret store the engine is refused with
    // "secret_store"; with one it builds. Either way Build reports it.
    if (core) built = *core;
    if (c.Logger) c.Logger->Info("host klaar");
    return Err::New("host stopt");
  };
  std::ostringstream out, err;
  char prog[] = "zelvo-desktop";
  char a1[] = "/tmp/a.pdf";
  char a2[] = "--version";
  char* argv[] = {prog, a1, a2, nullptr};
  EXPECT_EQ(Main(3, argv, withHost(host), out, err), 1);
  EXPECT_EQ(err.str(), "Zelvo: host stopt\n");
  EXPECT_EQ(seen.Version, "0.1.2");
  EXPECT_EQ(seen.Dev, build::kDev);
  EXPECT_NE(seen.Assets.File("js/main.js"), nullptr);
  EXPECT_EQ(seen.Args, (std::vector<std::string>{"/tmp/a.pdf", "--version"}));
  EXPECT_EQ(seen.DataDir, d / "Zelvo");
  EXPECT_EQ(seen.ExePath.front(), '/');
  EXPECT_TRUE(seen.Logger);
  // The host's last record reached the file: the log closes after the host.
  auto logText = fs::ReadFile(d / "Zelvo/logs/zelvo.log");
  ASSERT_OK(logText);
  EXPECT_NE(logText->find("host klaar"), std::string::npos);
}

TEST(Run, UnwritableLogFolderStillRunsTheHost) {
  TempDir d;
  Env env;
  env.set("XDG_CONFIG_HOME", d.path().c_str());
  ASSERT_OK(fs::WriteFileAtomic(d.path(), ".t", "Zelvo", "not a folder", "w", "p"));
  bool ran = false;
  std::optional<log::Logger> logger = log::Logger::Stderr();
  Err e = run({}, withHost([&](const AppConfig& c) {
    ran = true;
    logger = c.Logger;
    return Err();
  }));
  EXPECT_OK(e);
  EXPECT_TRUE(ran);
  EXPECT_FALSE(logger);
}

TEST(Run, APageWithoutItsFilesStopsBeforeTheHost) {
  struct Case {
    const char* name;
    std::function<Result<FileTree>()> dist;
  };
  const FileTree noStyle{{{"index.html", false, "x"}, {"js", true, {}}, {"js/main.js", false, ""}}};
  const Case cases[] = {
      {"no page at all", nullptr},
      {"empty tree", [] { return frontend::Check(FileTree{}); }},
      {"no style sheet", [&] { return frontend::Check(noStyle); }},
  };
  for (const auto& c : cases) {
    bool ran = false;
    Program p;
    p.Host = [&](const AppConfig&) {
      ran = true;
      return Err();
    };
    p.Dist = c.dist;
    std::ostringstream out, err;
    char prog[] = "zelvo-desktop";
    char* argv[] = {prog, nullptr};
    EXPECT_EQ(Main(1, argv, p, out, err), 1) << c.name;
    EXPECT_FALSE(ran) << c.name;
    EXPECT_EQ(err.str().rfind("Zelvo: frontend: niet gebouwd", 0), 0u) << c.name << ": " << err.str();
  }
  EXPECT_TRUE(frontend::Check(smallPage()));
}

TEST(StandinRoutes, OnlyMicrosoftHostsAndOnlyToLoopback) {
  auto ok = StandinRoutes(" https://login.microsoftonline.com=http://127.0.0.1:4100  https://graph.microsoft.com=http://127.0.0.1:4200 "
                          "https://zelvo-my.sharepoint.com=http://127.0.0.1:4200");
  ASSERT_OK(ok);
  EXPECT_EQ(*ok, (std::map<std::string, std::string>{{"https://login.microsoftonline.com", "http://127.0.0.1:4100"},
                                                     {"https://graph.microsoft.com", "http://127.0.0.1:4200"},
                                                     {"https://zelvo-my.sharepoint.com", "http://127.0.0.1:4200"}}));
  for (std::string bad : {
           "https://zelvo.example=http://127.0.0.1:4100",               // not a Microsoft host
           "https://graph.microsoft.com=http://10.0.0.1:4100",          // not loopback
           "https://graph.microsoft.com=http://127.0.0.1:41a0",         // not a port
           "https://graph.microsoft.com=http://127.0.0.1:4100/path",    // more than an origin
           "https://graph.microsoft.com=https://127.0.0.1:4100",        // loopback stand-ins speak plain HTTP
           "https://evil.com/.sharepoint.com=http://127.0.0.1:4100",    // a path posing as a host
           "http://graph.microsoft.com=http://127.0.0.1:4100",          // Microsoft's hosts are reached over https
           "https://graph.microsoft.com",                               // no target
       }) {
    EXPECT_FALSE(StandinRoutes(bad).has_value()) << bad;
  }
  EXPECT_THAT(StandinRoutes(""), zelvo::testing::IsOkAndHolds(std::map<std::string, std::string>{}));
}

}  // namespace
}  // namespace zelvo::entry
