#include "queue/local_source.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/context.h"
#include "base/files.h"
#include "base/random.h"
#include "support/matchers.h"
#include "support/tempdir.h"

namespace zelvo::queue {
namespace {

using zelvo::testing::IsErr;
using zelvo::testing::TempDir;

const std::string kDigits = "0123456789";

void writeRaw(const std::string& path, const std::string& data) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << data;
}

std::unique_ptr<Source> open(const std::string& path) {
  auto s = LocalSource(path);
  EXPECT_OK(s);
  return s ? std::move(*s) : nullptr;
}

Result<std::string> read(Source& s, int64_t offset, size_t n, const Context& ctx = Background()) {
  std::string buf(n, '\0');
  if (Err e = s.ReadAt(ctx, std::span(reinterpret_cast<uint8_t*>(buf.data()), n), offset)) return Fail(e);
  return buf;
}

TEST(LocalSource, RefusesWhatItCannotRead) {
  TempDir t;
  ASSERT_EQ(::mkfifo((t / "pipe").c_str(), 0600), 0);
  struct Case {
    const char* name;
    std::string path;
    Err err;
  };
  const Case cases[] = {
      {"relative path", "docs/verslag.pdf", ErrNotAbsolute},
      {"empty path", "", ErrNotAbsolute},
      {"missing file", t / "missing.pdf", fs::ErrNotExist},
      {"folder", t.path(), ErrNotRegular},
      {"named pipe, without waiting for a writer", t / "pipe", ErrNotRegular},
  };
  for (const auto& c : cases) EXPECT_THAT(ErrOf(LocalSource(c.path)), IsErr(c.err)) << c.name;
}

TEST(LocalSource, InfoIsTakenAtOpening) {
  TempDir t;
  const std::string path = t / "Verslag mei.TXT";
  writeRaw(path, kDigits);
  struct timespec times[2] = {{0, UTIME_OMIT}, {1714555800, 123456789}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);

  auto s = open(path);
  ASSERT_TRUE(s);
  SourceInfo info = s->Info();
  EXPECT_EQ(info.Name, "Verslag mei.TXT");
  EXPECT_EQ(info.Size, 10);
  EXPECT_EQ(info.Type, "text/plain");
  EXPECT_EQ(info.Modified, Time::FromUnix(1714555800, 123456789));
  EXPECT_EQ(info.Origin, "local");
  EXPECT_OK(s->Close());
}

TEST(LocalSource, ReadsExactlyTheRangesAskedFor) {
  TempDir t;
  writeRaw(t / "digits", kDigits);
  auto s = open(t / "digits");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->Info().Type, "");  // no extension

  struct Case {
    int64_t offset;
    size_t n;
    std::string want;  // empty with `err`
    Err err = {};
  };
  const Case cases[] = {
      {0, 10, kDigits},
      {3, 4, "3456"},
      {9, 1, "9"},
      {10, 0, ""},
      {9, 2, "", ErrSourceChanged},  // past the size seen at opening
      {11, 0, "", ErrSourceChanged},
      {-1, 1, "", ErrSourceChanged},
      {INT64_MAX, 1, "", ErrSourceChanged},
  };
  for (const auto& c : cases) {
    auto r = read(*s, c.offset, c.n);
    if (c.err) {
      EXPECT_THAT(ErrOf(r), IsErr(c.err)) << c.offset << "+" << c.n;
    } else {
      EXPECT_EQ(r.value_or("<error>"), c.want) << c.offset << "+" << c.n;
    }
  }

  auto [ctx, cancel] = WithCancel(Background());
  cancel();
  EXPECT_EQ(ErrOf(read(*s, 0, 1, ctx)), Canceled);
  EXPECT_EQ(s->Verify(ctx), Canceled);
  EXPECT_OK(s->Verify(Background()));
}

TEST(LocalSource, EmptyFileReadsItsOneEmptyChunk) {
  TempDir t;
  writeRaw(t / "empty.txt", "");
  auto s = open(t / "empty.txt");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->Info().Size, 0);
  EXPECT_EQ(read(*s, 0, 0).value_or("<error>"), "");
  EXPECT_OK(s->Verify(Background()));
}

TEST(LocalSource, ChangesAfterOpeningAreReported) {
  struct Case {
    const char* name;
    std::function<void(const std::string&)> change;
    int64_t offset;  // a read that must still work, or fail as changed
    size_t n;
    bool readOK;
    Err verify;
  };
  const Case cases[] = {
      {"shrunk: the old tail is gone", [](const std::string& p) { ::truncate(p.c_str(), 5); }, 3, 4, false,
       ErrSourceChanged},
      {"shrunk: the head still reads", [](const std::string& p) { ::truncate(p.c_str(), 5); }, 0, 5, true,
       ErrSourceChanged},
      {"grown: the old bytes still read",
       [](const std::string& p) { std::ofstream(p, std::ios::app) << "more"; }, 0, 10, true, ErrSourceChanged},
      {"grown: nothing past the old size", [](const std::string& p) { std::ofstream(p, std::ios::app) << "more"; },
       8, 4, false, ErrSourceChanged},
      {"touched: same size, new time",
       [](const std::string& p) {
         struct timespec times[2] = {{0, UTIME_OMIT}, {1714555800, 1}};
         ::utimensat(AT_FDCWD, p.c_str(), times, 0);
       },
       0, 10, true, ErrSourceChanged},
      {"deleted", [](const std::string& p) { ::unlink(p.c_str()); }, 0, 10, true, fs::ErrNotExist},
      {"moved away", [](const std::string& p) { ::rename(p.c_str(), (p + ".old").c_str()); }, 0, 10, true,
       fs::ErrNotExist},
      {"replaced by a folder",
       [](const std::string& p) {
         ::unlink(p.c_str());
         ::mkdir(p.c_str(), 0700);
       },
       0, 10, true, ErrSourceChanged},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir t;
    const std::string path = t / "bron.bin";
    writeRaw(path, kDigits);
    struct timespec times[2] = {{0, UTIME_OMIT}, {1714555800, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    auto s = open(path);
    ASSERT_TRUE(s);
    c.change(path);
    auto r = read(*s, c.offset, c.n);
    if (c.readOK) {
      EXPECT_EQ(r.value_or("<error>"), kDigits.substr(c.offset, c.n));
    } else {
      EXPECT_THAT(ErrOf(r), IsErr(ErrSourceChanged));
    }
    EXPECT_THAT(s->Verify(Background()), IsErr(c.verify));
    EXPECT_OK(s->Close());
  }
}

TEST(LocalSource, ParallelReadsGetTheirOwnBytes) {
  TempDir t;
  std::vector<uint8_t> data(1 << 20);
  ASSERT_OK(RandomBytes(data));
  writeRaw(t / "big", std::string(data.begin(), data.end()));
  auto s = open(t / "big");
  ASSERT_TRUE(s);
  constexpr size_t kPiece = 4096;
  std::vector<int> bad(4, 0);
  std::vector<std::thread> threads;
  for (int w = 0; w < 4; ++w) {
    threads.emplace_back([&, w] {
      std::vector<uint8_t> buf(kPiece);
      for (size_t off = w * kPiece; off < data.size(); off += 4 * kPiece) {
        if (s->ReadAt(Background(), buf, static_cast<int64_t>(off)) ||
            !std::equal(buf.begin(), buf.end(), data.begin() + static_cast<ptrdiff_t>(off))) {
          ++bad[w];
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(bad, std::vector<int>(4, 0));
}

}  // namespace
}  // namespace zelvo::queue
