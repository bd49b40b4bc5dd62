#include "base/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "base/random.h"
#include "support/matchers.h"
#include "support/tempdir.h"

namespace zelvo::fs {
namespace {

using zelvo::testing::IsErr;
using zelvo::testing::TempDir;

mode_t modeOf(const std::string& p) {
  struct stat st{};
  ::stat(p.c_str(), &st);
  return st.st_mode & 0777;
}

TEST(Files, AtomicWriteReplacesOwnerOnlyAndLeavesNoTemp) {
  TempDir d;
  ASSERT_OK(WriteFileAtomic(d.path(), ".config-", "config.json", "one", "schrijven", "plaatsen"));
  ASSERT_OK(WriteFileAtomic(d.path(), ".config-", "config.json", "two", "schrijven", "plaatsen"));
  EXPECT_EQ(*ReadFile(d / "config.json"), "two");
  EXPECT_EQ(modeOf(d / "config.json"), 0600u);
  int n = 0;
  for (auto& e : std::filesystem::directory_iterator(d.path())) (void)e, ++n;
  EXPECT_EQ(n, 1);
}

TEST(Files, AtomicWriteFailuresAreWrapped) {
  TempDir d;
  Err e = WriteFileAtomic(d / "missing", ".x-", "f", "data", "configuratie schrijven", "configuratie plaatsen");
  EXPECT_EQ(e.Text().rfind("configuratie schrijven: ", 0), 0u) << e.Text();
  EXPECT_THAT(e, IsErr(ErrNotExist));
  // The rename fails when the target is a non-empty folder.
  ASSERT_OK(MkdirAll(d / "target/inner"));
  e = WriteFileAtomic(d.path(), ".x-", "target", "data", "configuratie schrijven", "configuratie plaatsen");
  EXPECT_EQ(e.Text().rfind("configuratie plaatsen: ", 0), 0u) << e.Text();
  int n = 0;
  for (auto& en : std::filesystem::directory_iterator(d.path())) (void)en, ++n;
  EXPECT_EQ(n, 1);  // no temporary file left
}

TEST(Files, MkdirAllMakesParentsOwnerOnly) {
  TempDir d;
  ASSERT_OK(MkdirAll(d / "a/b/c"));
  EXPECT_EQ(modeOf(d / "a/b/c"), 0700u);
  EXPECT_EQ(modeOf(d / "a"), 0700u);
  EXPECT_OK(MkdirAll(d / "a/b/c"));  // existing is fine
  ASSERT_OK(WriteFileAtomic(d.path(), ".t", "file", "", "w", "p"));
  EXPECT_TRUE(MkdirAll(d / "file/sub"));
}

TEST(Files, ReadAtAndClose) {
  TempDir d;
  auto f = File::Open(d / "x", O_RDWR | O_CREAT, 0600);
  ASSERT_OK(f);
  ASSERT_OK(f->WriteAll(std::string_view("hello world")));
  uint8_t buf[5];
  auto n = f->ReadAt(buf, 6);
  ASSERT_OK(n);
  EXPECT_EQ(*n, 5u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), 5), "world");
  EXPECT_EQ(*f->ReadAt(buf, 9), 2u);
  EXPECT_OK(f->Close());
  EXPECT_THAT(f->Close(), IsErr(ErrClosed));
  EXPECT_THAT(ErrOf(File::Open(d / "nope", O_RDONLY)), IsErr(ErrNotExist));
}

TEST(Ids, UUIDShapeAndCheck) {
  for (int i = 0; i < 50; ++i) {
    auto id = NewUUID();
    ASSERT_OK(id);
    EXPECT_TRUE(IsLowerUUID(*id)) << *id;
    EXPECT_EQ((*id)[14], '4');
    EXPECT_NE(std::string("89ab").find((*id)[19]), std::string::npos);
  }
  for (const char* bad : {"", "0123456789abcdef0123456789abcdef0123", "01234567-89AB-4def-8123-456789abcdef",
                          "01234567-89ab-4def-8123-456789abcde", "01234567-89ab-4def-8123-456789abcdef0",
                          "0123456-789ab-4def-8123-456789abcdef", "{1234567-89ab-4def-8123-456789abcdef"}) {
    EXPECT_FALSE(IsLowerUUID(bad)) << bad;
  }
  EXPECT_TRUE(IsLowerUUID("01234567-89ab-0def-0123-456789abcdef"));  // version digits not looked at
}

}  // namespace
}  // namespace zelvo::fs
