/*
 * Checks how the engine's settings file, config.json, is written and read, and which server
 * address the engine takes from it at start. Most tests put something under that name in a fresh
 * directory, read it back with readConfig, and then start an engine on the same directory to see
 * the effect. The rule throughout is that an unusable entry counts as no settings at all: reading
 * gives empty values, and the engine still starts, with its default address.
 */
#include "engine/config.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

#include <gtest/gtest.h>

#include "base/files.h"
#include "engine_fixture.h"
#include "support/tempdir.h"

namespace zelvo::engine {
namespace {

using zelvo::testing::TempDir;

// A successful write returns an empty error, hence ASSERT_FALSE. The file must be readable and
// writable by its owner alone.
TEST(Config, RoundTripOwnerOnly) {
  TempDir d;
  config c;
  c.ServerURL = "https://zelvo.test:8443";
  c.Account = core::Account{"an@example.nl", "An", "tenant-1"};
  ASSERT_FALSE(writeConfig(d.path(), c));
  config back = readConfig(d.path());
  EXPECT_EQ(back.ServerURL, c.ServerURL);
  ASSERT_TRUE(back.Account);
  EXPECT_EQ(back.Account->Email, "an@example.nl");
  EXPECT_EQ(back.Account->TenantID, "tenant-1");
  // Zeroed first, so if stat fails the mode stays 0 and the check below fails too.
  struct stat st{};
  ::stat((d / "config.json").c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto text = fs::ReadFile(d / "config.json");
  EXPECT_NE(text->find("\"v\":1"), std::string::npos);

  config none;
  ASSERT_FALSE(writeConfig(d.path(), none));
  // The second write replaces the whole file, so the account from the first one must not survive
  // in it.
  EXPECT_EQ(fs::ReadFile(d / "config.json")->find("account"), std::string::npos);  // left out, not null
}

// Each text but the last few has a plausible address with one thing wrong around it: version,
// syntax or type. The address must then be dropped too, not kept from a half-read file.
TEST(Config, UnusableFilesReadAsEmpty) {
  // Nested 200000 levels deep: a parser that calls itself for each level could run out of stack.
  const std::string deep = std::string(200000, '[') + std::string(200000, ']');
  const std::string texts[] = {
      R"({"v":2,"serverUrl":"https://other.example"})",
      R"({"serverUrl":"https://other.example"})",
      R"({"v":1,"serverUrl":"https://other.example")",
      R"([1,2])",
      R"({"v":1,"serverUrl":5})",
      R"({"v":1,"serverUrl":"https://other.example","account":"nobody"})",
      R"({"v":1,"serverUrl":"https://other.example","account":)" + deep + "}",
  };
  for (const auto& t : texts) {
    // Shortened because the deeply nested text is about 400 KB.
    SCOPED_TRACE(t.substr(0, 80));
    TempDir d;
    ASSERT_FALSE(fs::WriteFileAtomic(d.path(), ".t", "config.json", t, "w", "p"));
    config c = readConfig(d.path());
    EXPECT_EQ(c.ServerURL, "");
    EXPECT_FALSE(c.Account);

    // The engine then starts with the default address and no account.
    auto e = testing::mustEngine(testing::testOptions(d.path()));
    ASSERT_FALSE(e->Start(Background()));
    auto s = e->Status(Background());
    EXPECT_EQ(s->ServerURL, testing::kTestDefault);
    EXPECT_FALSE(s->Account);
    e->Close(Background());
  }
  TempDir empty;
  EXPECT_EQ(readConfig(empty.path()).ServerURL, "");
}

// What stands under the name may not be a file at all: a FIFO used to
// block every start, a link to /dev/zero to read until memory ran out.
TEST(Config, EntriesThatAreNotRegularFilesReadAsEmpty) {
  // A valid file outside the directory under test. If the link to it were followed, its address
  // would show up in the result.
  TempDir target;
  config real;
  real.ServerURL = "https://127.0.0.2:9";
  ASSERT_FALSE(writeConfig(target.path(), real));
  struct Case {
    const char* name;
    std::function<int(const std::string&)> make;
  };
  const Case cases[] = {
      {"fifo", [](const std::string& p) { return ::mkfifo(p.c_str(), 0600); }},
      {"link to /dev/zero", [](const std::string& p) { return ::symlink("/dev/zero", p.c_str()); }},
      {"link to a valid file", [&](const std::string& p) { return ::symlink((target / "config.json").c_str(), p.c_str()); }},
      {"over 1 MiB",
       [](const std::string& p) {
         // Valid settings apart from their size: the padding alone is exactly 1 MiB, and the text
         // around it takes the file over.
         std::string padded = R"({"v":1,"serverUrl":"https://127.0.0.2:9","pad":")" + std::string(1 << 20, 'p') + "\"}";
         return fs::WriteFileAtomic(std::filesystem::path(p).parent_path(), ".t", "config.json", padded, "w", "p") ? -1 : 0;
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir d;
    ASSERT_EQ(c.make(d / "config.json"), 0);
    config got = readConfig(d.path());
    EXPECT_EQ(got.ServerURL, "");
    auto e = testing::mustEngine(testing::testOptions(d.path()));
    ASSERT_FALSE(e->Start(Background()));
    EXPECT_EQ(e->Status(Background())->ServerURL, testing::kTestDefault);
    e->Close(Background());
  }
}

// An address set by policy wins over the one in the file, and the file wins over the default. The
// server is reported as locked exactly when a policy address is set.
TEST(Config, AddressChoiceAtStart) {
  struct Case {
    std::string policy, file, want;
  };
  const Case cases[] = {
      {"", "https://127.0.0.2:9", "https://127.0.0.2:9"},
      {"https://127.0.0.3:9", "https://127.0.0.2:9", "https://127.0.0.3:9"},
      {"", "", testing::kTestDefault},
  };
  for (const auto& c : cases) {
    TempDir d;
    // With no address in the case, no file is written at all, so the default is tested against a
    // missing file.
    if (!c.file.empty()) {
      config cf;
      cf.ServerURL = c.file;
      ASSERT_FALSE(writeConfig(d.path(), cf));
    }
    Options o = testing::testOptions(d.path());
    o.PolicyServerURL = c.policy;
    auto e = testing::mustEngine(o);
    ASSERT_FALSE(e->Start(Background()));
    auto s = e->Status(Background());
    EXPECT_EQ(s->ServerURL, c.want);
    EXPECT_EQ(s->ServerLocked, !c.policy.empty());
    e->Close(Background());
  }
}

}  // namespace
}  // namespace zelvo::engine
