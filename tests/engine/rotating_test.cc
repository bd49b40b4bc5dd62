#include "engine/rotating.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include <gtest/gtest.h>

#include "support/matchers.h"
#include "support/tempdir.h"

namespace zelvo::engine {
namespace {

using zelvo::testing::IsErr;
using zelvo::testing::TempDir;

constexpr int64_t kMiB = 1 << 20;

int64_t sizeOf(const std::string& p) {
  struct stat st{};
  if (::stat(p.c_str(), &st) != 0) return -1;
  return st.st_size;
}

void put(const std::string& path, const std::string& data) {
  auto f = fs::File::Open(path, O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_OK(f);
  ASSERT_OK(f->WriteAll(data));
}

// The rotation cases, starting from a current file of `start` bytes (and
// files 1 to 4 present), writing one record of `record` bytes.
TEST(Rotating, RotatesOnlyWhenTheSumWouldPassOneMiB) {
  struct Case {
    const char* name;
    int64_t start;
    int64_t record;
    bool rotates;
  };
  const Case cases[] = {
      {"500 short, 1000-byte record", kMiB - 500, 1000, true},
      {"exactly fills", kMiB - 1000, 1000, false},
      {"empty file, record over 1 MiB", 0, 2 * kMiB, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir d;
    rotating w(d.path());
    put(w.path(0), std::string(static_cast<size_t>(c.start), 'a'));
    for (int n = 1; n <= 4; ++n) put(w.path(n), std::string(static_cast<size_t>(n), '0' + n));
    ASSERT_OK(w.open());
    auto n = w.Write(std::string(static_cast<size_t>(c.record), 'r'));
    ASSERT_OK(n);
    EXPECT_EQ(*n, static_cast<size_t>(c.record));
    if (c.rotates) {
      EXPECT_EQ(sizeOf(w.path(0)), c.record);  // fresh file with the record
      EXPECT_EQ(sizeOf(w.path(1)), c.start);   // the old one is number 1
      EXPECT_EQ(sizeOf(w.path(2)), 1);         // and the others moved up
      EXPECT_EQ(sizeOf(w.path(4)), 3);         // old 4 deleted, 3 became 4
      EXPECT_EQ(sizeOf(w.path(5)), -1);        // never a sixth file
    } else {
      EXPECT_EQ(sizeOf(w.path(0)), c.start + c.record);
      EXPECT_EQ(sizeOf(w.path(1)), 1);
    }
    ASSERT_OK(w.Close());
  }
}

TEST(Rotating, BigRecordThenNextRotates) {
  TempDir d;
  rotating w(d.path());
  ASSERT_OK(w.open());
  ASSERT_OK(w.Write(std::string(2 * kMiB, 'x')));
  EXPECT_EQ(sizeOf(w.path(1)), -1);
  ASSERT_OK(w.Write("next\n"));
  EXPECT_EQ(sizeOf(w.path(1)), 2 * kMiB);
  EXPECT_EQ(sizeOf(w.path(0)), 5);
}

TEST(Rotating, ReopenAppendsAndCountsExistingSize) {
  TempDir d;
  {
    rotating w(d.path());
    ASSERT_OK(w.open());
    ASSERT_OK(w.Write(std::string(kMiB - 10, 'a')));
    ASSERT_OK(w.Close());
  }
  rotating w(d.path());
  ASSERT_OK(w.open());
  ASSERT_OK(w.Write(std::string(10, 'b')));  // fits exactly: appended
  EXPECT_EQ(sizeOf(w.path(0)), kMiB);
  ASSERT_OK(w.Write("c"));  // the size was counted from the file: rotates
  EXPECT_EQ(sizeOf(w.path(1)), kMiB);
  struct stat st{};
  ::stat(w.path(0).c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(Rotating, ClosedAndFailedReopenRefuseWrites) {
  TempDir d;
  rotating w(d / "logs");
  ASSERT_OK(fs::MkdirAll(d / "logs"));
  ASSERT_OK(w.open());
  ASSERT_OK(w.Write(std::string(kMiB, 'a')));
  // The folder goes away: rotation cannot reopen, and from then on every
  // write fails with the closed-file error.
  ASSERT_EQ(std::system(("rm -rf " + d / "logs").c_str()), 0);
  auto r = w.Write("x");
  EXPECT_FALSE(r);
  auto r2 = w.Write("y");
  ASSERT_FALSE(r2);
  EXPECT_THAT(r2, IsErr(fs::ErrClosed));
  EXPECT_OK(w.Close());  // nothing open: no error
}

TEST(FileLogger, WritesJSONLinesAndFailsClearly) {
  TempDir d;
  auto fl = NewFileLogger(d / "data");
  ASSERT_OK(fl);
  fl->logger.Info("gestart", {{"n", 1}});
  fl->logger.Debug("niet bewaard");
  ASSERT_OK(fl->close());
  auto text = fs::ReadFile(d / "data/logs/zelvo.log");
  ASSERT_OK(text);
  EXPECT_EQ(text->rfind("{\"time\":", 0), 0u);
  EXPECT_NE(text->find("\"msg\":\"gestart\",\"n\":1}\n"), std::string::npos);
  EXPECT_EQ(text->find("niet bewaard"), std::string::npos);
  struct stat st{};
  ::stat((d / "data/logs").c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  ASSERT_OK(fs::WriteFileAtomic(d.path(), ".t", "blocked", "", "w", "p"));
  auto bad = NewFileLogger(d / "blocked");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text().rfind("map voor het logboek maken: ", 0), 0u) << bad.error().Text();
}

// A log file that is not the folder's own regular file is refused, so the
// program runs without a log file: a FIFO used to block the start (with no
// reader) or swallow the log, a link to append it to the link's target.
TEST(FileLogger, RefusesALogThatIsNotARegularFile) {
  TempDir d;
  put(d / "target", "mine");
  struct Case {
    const char* name;
    std::function<int(const std::string&)> make;
  };
  const Case cases[] = {
      {"fifo", [](const std::string& p) { return ::mkfifo(p.c_str(), 0600); }},
      {"link to a file", [&](const std::string& p) { return ::symlink((d / "target").c_str(), p.c_str()); }},
      {"dangling link", [&](const std::string& p) { return ::symlink((d / "absent").c_str(), p.c_str()); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir data;
    ASSERT_OK(fs::MkdirAll(data / "logs"));
    ASSERT_EQ(c.make(data / "logs/zelvo.log"), 0);
    auto fl = NewFileLogger(data.path());
    EXPECT_FALSE(fl);
    if (fl) fl->logger.Info("gestart");
  }
  EXPECT_EQ(*fs::ReadFile(d / "target"), "mine");
  EXPECT_EQ(sizeOf(d / "absent"), -1);
}

}  // namespace
}  // namespace zelvo::engine
