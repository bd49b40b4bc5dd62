/*
 * Tests, against real files in a temporary folder, that a source opened on a local path serves
 * exactly the bytes it had at opening or else fails. The tests write a file, open it through the
 * source, read ranges and compare the text or the error that comes back. The change test adds a
 * strict order: read once successfully, wait for the clock to pass the file's change time, alter
 * the file, then read and verify again. Small helpers turn results into strings and pointers, so
 * each table row needs only its inputs and expected outcome.
 */
#include "queue/local_source.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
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

// The temporary stream closes at the end of the statement, so the data is in the file before the
// caller opens or stamps it.
void writeRaw(const std::string& path, const std::string& data) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << data;
}

// A failed opening is recorded as a test failure and gives null, so callers must assert the
// pointer before using it.
std::unique_ptr<Source> open(const std::string& path) {
  auto s = LocalSource(path);
  EXPECT_OK(s);
  return s ? std::move(*s) : nullptr;
}

// Returns the whole buffer of n bytes whatever was filled in: a short read reported as success
// would leave trailing NUL bytes and fail the caller's comparison.
Result<std::string> read(Source& s, int64_t offset, size_t n, const Context& ctx = Background()) {
  std::string buf(n, '\0');
  if (Err e = s.ReadAt(ctx, std::span(reinterpret_cast<uint8_t*>(buf.data()), n), offset)) return Fail(e);
  return buf;
}

TEST(LocalSource, RefusesWhatItCannotRead) {
  TempDir t;
  // Nothing ever opens the write end, so a plain blocking open for reading would hang the test
  // here.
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
  // The first entry leaves the access time alone; the second sets a modification time with a
  // nanosecond part, so a source that dropped fractions of a second would fail below.
  struct timespec times[2] = {{0, UTIME_OMIT}, {1714555800, 123456789}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);

  auto s = open(path);
  ASSERT_TRUE(s);
  SourceInfo info = s->Info();
  EXPECT_EQ(info.Name, "Verslag mei.TXT");
  EXPECT_EQ(info.Size, 10);
  // The extension is in upper case, so this also shows that its case does not matter.
  EXPECT_EQ(info.Type, "text/plain");
  EXPECT_EQ(info.Modified, Time::FromUnix(1714555800, 123456789));
  EXPECT_EQ(info.Origin, core::FileSource::Local);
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
  // The limit is offset plus length against the size of 10: 10+0 ends exactly there and passes,
  // 9+2 reaches 11 and fails, and 11+0 fails although it asks for no bytes. For INT64_MAX+1 the
  // sum itself does not fit in an int64_t, yet the read must still be refused.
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
      // The placeholder keeps a failed read apart from the valid empty result of 10+0.
      EXPECT_EQ(r.value_or("<error>"), c.want) << c.offset << "+" << c.n;
    }
  }

  // Cancelled before use, so both calls must report it; the last check shows that the cancellation
  // does not stick to the source.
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

// The kernel stamps change times from a clock that moves in ticks; a change
// within the tick of the last one would carry the same time. Waits for the
// clock to move on, so the change under test gets a time of its own.
void waitPastChangeTime(const std::string& path) {
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  for (int i = 0;; ++i) {
    timespec now;
    ::clock_gettime(CLOCK_REALTIME_COARSE, &now);
    // Strictly later is required: an equal time could still be stamped on the next change.
    if (now.tv_sec > st.st_ctim.tv_sec || (now.tv_sec == st.st_ctim.tv_sec && now.tv_nsec > st.st_ctim.tv_nsec)) {
      return;
    }
    // Gives up after 100000 sleeps of at least 100 microseconds, about ten seconds or more. The
    // assertion leaves only this helper, not the calling test.
    ASSERT_LT(i, 100000) << "the coarse clock stays at " << now.tv_sec << "." << now.tv_nsec << ", the change time is "
                         << st.st_ctim.tv_sec << "." << st.st_ctim.tv_nsec;
    std::this_thread::sleep_for(std::chrono::microseconds(100));
  }
}

// Every change after opening fails the next read, wherever it asks, so an
// upload never joins bytes read before a change to bytes read after it; the
// verification just before completion names what became of the file.
TEST(LocalSource, ChangesAfterOpeningAreReported) {
  constexpr int64_t kTime = 1714555800;
  auto setTime = [](const std::string& p, int64_t sec) {
    struct timespec times[2] = {{0, UTIME_OMIT}, {sec, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
  };
  struct Case {
    const char* name;
    std::function<void(const std::string&)> change;
    int64_t offset;  // a read that the old size allows
    size_t n;
    Err verify;
  };
  // The first row reads bytes 3 to 6 where only 3 and 4 remain; the second reads bytes 0 to 4,
  // which all survive, so a short read cannot give that change away.
  const Case cases[] = {
      {"shrunk: the old tail is gone", [](const std::string& p) { ::truncate(p.c_str(), 5); }, 3, 4,
       ErrSourceChanged},
      {"shrunk: the head that is left", [](const std::string& p) { ::truncate(p.c_str(), 5); }, 0, 5,
       ErrSourceChanged},
      {"grown: the old bytes", [](const std::string& p) { std::ofstream(p, std::ios::app) << "more"; }, 0, 10,
       ErrSourceChanged},
      {"touched: same size, new time", [&](const std::string& p) { setTime(p, kTime + 1); }, 0, 10,
       ErrSourceChanged},
      {"written in place, its time put back",
       [&](const std::string& p) {
         int fd = ::open(p.c_str(), O_WRONLY);
         ASSERT_GE(fd, 0);
         // Only byte 9 changes while the read covers bytes 0 to 4; with the size the same and the
         // modification time restored, the change time is what still differs.
         ASSERT_EQ(::pwrite(fd, "X", 1, 9), 1);
         ::close(fd);
         setTime(p, kTime);
       },
       0, 5, ErrSourceChanged},
      {"another file of the same size and time renamed into place",
       [&](const std::string& p) {
         writeRaw(p + ".new", "9876543210");
         setTime(p + ".new", kTime);
         // The rename replaces the path in one step, so verification finds a different file there,
         // not a missing one.
         ASSERT_EQ(::rename((p + ".new").c_str(), p.c_str()), 0);
       },
       0, 10, ErrSourceChanged},
      {"deleted", [](const std::string& p) { ::unlink(p.c_str()); }, 0, 10, fs::ErrNotExist},
      {"moved away", [](const std::string& p) { ::rename(p.c_str(), (p + ".old").c_str()); }, 0, 10,
       fs::ErrNotExist},
      {"replaced by a folder",
       [](const std::string& p) {
         ::unlink(p.c_str());
         ::mkdir(p.c_str(), 0700);
       },
       0, 10, ErrSourceChanged},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new folder for each case keeps leftovers such as the renamed file or the replacement
    // folder away from the next one.
    TempDir t;
    const std::string path = t / "bron.bin";
    writeRaw(path, kDigits);
    setTime(path, kTime);
    auto s = open(path);
    ASSERT_TRUE(s);
    // Shows that the range is readable before the change, so the failure afterwards comes from the
    // change.
    EXPECT_EQ(read(*s, c.offset, c.n).value_or("<error>"), kDigits.substr(c.offset, c.n));
    waitPastChangeTime(path);
    c.change(path);
    EXPECT_THAT(ErrOf(read(*s, c.offset, c.n)), IsErr(ErrSourceChanged));
    EXPECT_THAT(s->Verify(Background()), IsErr(c.verify));
    EXPECT_OK(s->Close());
  }
}

TEST(LocalSource, ParallelReadsGetTheirOwnBytes) {
  TempDir t;
  std::vector<uint8_t> data(1 << 20);
  // Random content makes a piece read from the wrong offset show up as a mismatch.
  ASSERT_OK(RandomBytes(data));
  writeRaw(t / "big", std::string(data.begin(), data.end()));
  auto s = open(t / "big");
  ASSERT_TRUE(s);
  constexpr size_t kPiece = 4096;
  // Each thread writes only its own element, so no lock is needed; the counts are read after all
  // threads have joined.
  std::vector<int> bad(4, 0);
  std::vector<std::thread> threads;
  for (int w = 0; w < 4; ++w) {
    threads.emplace_back([&, w] {
      std::vector<uint8_t> buf(kPiece);
      // The threads take interleaved pieces: thread 1 reads at 4096, then 20480, and so on. The 1
      // MiB holds 256 whole pieces, 64 per thread, so no read passes the end.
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
