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
  ASSERT_FALSE(WriteFileAtomic(d.path(), ".config-", "config.json", "one", "schrijven", "plaatsen"));
  ASSERT_FALSE(WriteFileAtomic(d.path(), ".config-", "config.json", "two", "schrijven", "plaatsen"));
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
  ASSERT_FALSE(MkdirAll(d / "target/inner"));
  e = WriteFileAtomic(d.path(), ".x-", "target", "data", "configuratie schrijven", "configuratie plaatsen");
  EXPECT_EQ(e.Text().rfind("configuratie plaatsen: ", 0), 0u) << e.Text();
  int n = 0;
  for (auto& en : std::filesystem::directory_iterator(d.path())) (void)en, ++n;
  EXPECT_EQ(n, 1);  // no temporary file left
}

TEST(Files, MkdirAllMakesParentsOwnerOnly) {
  TempDir d;
  ASSERT_FALSE(MkdirAll(d / "a/b/c"));
  EXPECT_EQ(modeOf(d / "a/b/c"), 0700u);
  EXPECT_EQ(modeOf(d / "a"), 0700u);
  EXPECT_FALSE(MkdirAll(d / "a/b/c"));  // existing is fine
  ASSERT_FALSE(WriteFileAtomic(d.path(), ".t", "file", "", "w", "p"));
  EXPECT_TRUE(MkdirAll(d / "file/sub"));
}

TEST(Files, ReadAtAndClose) {
  TempDir d;
  auto f = File::Open(d / "x", O_RDWR | O_CREAT, 0600);
  ASSERT_TRUE(f);
  ASSERT_FALSE(f->WriteAll(std::string_view("hello world")));
  uint8_t buf[5];
  auto n = f->ReadAt(buf, 6);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 5u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), 5), "world");
  EXPECT_EQ(*f->ReadAt(buf, 9), 2u);
  EXPECT_FALSE(f->Close());
  EXPECT_THAT(f->Close(), IsErr(ErrClosed));
  EXPECT_THAT(ErrOf(File::Open(d / "nope", O_RDONLY)), IsErr(ErrNotExist));
}

// Under a name the program expects, anything may stand. Each entry is
// refused without blocking and without reading more than the bound; a
// FIFO used to block the read forever, a link to /dev/zero to read until
// memory ran out.
TEST(Files, ReadRegularFileRefusesWhatIsNotARegularFile) {
  TempDir d;
  ASSERT_FALSE(WriteFileAtomic(d.path(), ".t", "plain", "hello", "w", "p"));
  ASSERT_EQ(::mkfifo((d / "fifo").c_str(), 0600), 0);
  ASSERT_EQ(::symlink("/dev/zero", (d / "zero").c_str()), 0);
  ASSERT_EQ(::symlink((d / "plain").c_str(), (d / "link").c_str()), 0);
  ASSERT_EQ(::symlink((d / "absent").c_str(), (d / "dangling").c_str()), 0);
  ASSERT_FALSE(MkdirAll(d / "folder"));
  {
    auto big = File::Open(d / "big", O_WRONLY | O_CREAT, 0600);
    ASSERT_TRUE(big);
    ASSERT_EQ(::ftruncate(big->fd(), 1 << 20), 0);  // sparse: nothing to write
  }
  struct Case {
    const char* name;
    Err want;  // none: read
  };
  const Case cases[] = {
      {"plain", {}},          {"fifo", ErrNotRegular},   {"zero", ErrNotRegular},
      {"link", ErrNotRegular}, {"dangling", ErrNotRegular}, {"folder", ErrNotRegular},
      {"big", ErrTooLarge},   {"absent", ErrNotExist},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = ReadRegularFile(d / c.name, (1 << 20) - 1);
    if (!c.want) {
      ASSERT_TRUE(r) << r.error().Text();
      EXPECT_EQ(*r, "hello");
    } else {
      EXPECT_THAT(ErrOf(r), IsErr(c.want));
    }
  }
  EXPECT_EQ(ReadRegularFile(d / "big", 1 << 20)->size(), size_t{1} << 20);  // the bound itself is allowed

  // Opening for writing or creating does not go through a link either:
  // creating would have made the link's target outside the folder.
  EXPECT_THAT(ErrOf(OpenRegular(d / "dangling", O_RDWR | O_CREAT)), IsErr(ErrNotRegular));
  EXPECT_FALSE(std::filesystem::exists(d / "absent"));
  EXPECT_THAT(ErrOf(OpenRegular(d / "fifo", O_RDWR)), IsErr(ErrNotRegular));
  auto made = OpenRegular(d / "made", O_RDWR | O_CREAT);
  ASSERT_TRUE(made) << made.error().Text();
  EXPECT_EQ(::fcntl(made->fd(), F_GETFL) & O_NONBLOCK, 0);
}

TEST(Ids, UUIDShapeAndCheck) {
  for (int i = 0; i < 50; ++i) {
    auto id = NewUUID();
    ASSERT_TRUE(id);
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
