// The S3 store's settings: the command line, the upload settings S3 can
// serve, and the key files, refused before anything is sent.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "base/files.h"
#include "devserver/backend.h"
#include "devserver/cli.h"
#include "devserver/store.h"
#include "support/matchers.h"
#include "support/tempdir.h"

namespace zelvo::devserver {
namespace {

using zelvo::testing::TempDir;

std::vector<std::string> s3Args(const TempDir& d, std::vector<std::string> extra) {
  std::vector<std::string> a = {"--data", d.path() + "/data", "--storage", "s3", "--s3-endpoint", "http://127.0.0.1:9",
                                "--s3-region", "default", "--s3-bucket", "zelvo", "--s3-access-key-file",
                                d.path() + "/id", "--s3-secret-key-file", d.path() + "/secret"};
  a.insert(a.end(), extra.begin(), extra.end());
  return a;
}

TEST(S3Settings, CommandLineRefusesWhatS3CannotServe) {
  TempDir d;
  struct Case {
    std::vector<std::string> extra;
    std::string says;  // empty: taken
  } cases[] = {
      {{"--mode", "parts"}, ""},
      {{"--mode", "parts", "--blocks-per-part", "1"}, "5 MiB"},
      {{"--mode", "blocks"}, "alleen --mode parts"},
      {{}, "alleen --mode parts"},  // blocks is the default mode
      {{"--mode", "parts", "--ticket-ttl", "604801"}, "7 dagen"},
  };
  for (const auto& c : cases) {
    auto cli = ParseArgs(s3Args(d, c.extra));
    if (c.says.empty()) {
      EXPECT_OK(cli);
      if (cli) {
        EXPECT_EQ(cli->options.storage.s3.bucket, "zelvo");
      }
    } else {
      ASSERT_FALSE(cli);
      EXPECT_NE(cli.error().Text().find(c.says), std::string::npos) << cli.error().Text();
    }
  }
  auto missing = ParseArgs({"--data", d.path(), "--storage", "s3", "--mode", "parts", "--s3-bucket", "zelvo"});
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().Text().find("--s3-endpoint"), std::string::npos);
  auto stray = ParseArgs({"--data", d.path(), "--s3-bucket", "zelvo"});
  ASSERT_FALSE(stray);
  EXPECT_NE(stray.error().Text().find("--storage s3"), std::string::npos);
}

TEST(S3Settings, UploadSettingsKeepPartsAtLeastFiveMiB) {
  struct Case {
    std::string mode;
    int64_t perPart, ttl;
    bool ok;
  } cases[] = {
      {"parts", 2, 900, true},      // 8 MiB parts and more
      {"parts", 8, 604800, true},   // a URL of exactly 7 days
      {"parts", 1, 900, false},     // 4 MiB and a tag: under 5 MiB
      {"parts", 0, 900, false},
      {"blocks", 4, 900, false},
      {"parts", 4, 604801, false},
  };
  for (const auto& c : cases) {
    UploadSettings u{c.mode, c.perPart, std::chrono::seconds(c.ttl)};
    EXPECT_EQ(!CheckS3Upload(u), c.ok) << c.mode << " " << c.perPart << " " << c.ttl;
  }
}

TEST(S3Settings, KeyFilesMustBeTheOwnersOnlyAndSettingsWellFormed) {
  TempDir d;
  auto write = [&](const std::string& name, const std::string& text, mode_t mode) {
    ASSERT_OK(fs::WriteFileAtomic(d.path(), ".k-", name, text, "schrijven", "plaatsen"));
    ASSERT_EQ(::chmod((d.path() + "/" + name).c_str(), mode), 0);
  };
  write("id", "AKIDEXAMPLE\n", 0600);
  write("secret", "very-secret-key-text\n", 0640);
  S3Settings s{"http://127.0.0.1:9", "default", "zelvo", d.path() + "/id", d.path() + "/secret"};
  BackendContext c{d.path() + "/data", log::Logger::Discard(), nullptr};
  auto b = NewS3Backend(s, c);
  ASSERT_FALSE(b);
  EXPECT_NE(b.error().Text().find("chmod 600"), std::string::npos) << b.error().Text();
  EXPECT_EQ(b.error().Text().find("very-secret"), std::string::npos);

  ASSERT_EQ(::chmod((d.path() + "/secret").c_str(), 0600), 0);
  struct Bad {
    std::string endpoint, region, bucket, says;
  } bad[] = {
      {"ftp://127.0.0.1:9", "default", "zelvo", "--s3-endpoint"},
      {"http://127.0.0.1:9/pad", "default", "zelvo", "--s3-endpoint"},
      {"http://user@127.0.0.1:9", "default", "zelvo", "--s3-endpoint"},
      {"http://127.0.0.1:9", "", "zelvo", "--s3-region"},
      {"http://127.0.0.1:9", "default", "Zelvo_Test", "--s3-bucket"},
      {"http://127.0.0.1:9", "default", "zelvo", "bereiken"},  // nothing listens there
  };
  for (const auto& x : bad) {
    auto r = NewS3Backend({x.endpoint, x.region, x.bucket, s.accessKeyFile, s.secretKeyFile}, c);
    ASSERT_FALSE(r) << x.endpoint;
    EXPECT_NE(r.error().Text().find(x.says), std::string::npos) << r.error().Text();
    EXPECT_EQ(r.error().Text().find("very-secret"), std::string::npos);
  }
}

}  // namespace
}  // namespace zelvo::devserver
