// Crash safety with real processes: a child uploads a file of 40 chunks
// through the queue and is killed with SIGKILL twenty times, while sealing,
// while putting, right after a chunk was read (where the fingerprint's
// fsync falls) and between completion passes; a fresh child loads the
// queue each time and goes on. After every kill the job file must still
// read cleanly and vouch for every chunk the service holds; at the end the
// service holds exactly a fresh sealing of the source. A second test
// changes the source while no child runs and shows nothing of it is sent.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <iostream>
#include <random>

#include <gtest/gtest.h>

#include "fixture.h"
#include "support/matchers.h"

namespace zelvo::queue::testing {
namespace {

class Child {
 public:
  Child(std::vector<std::string> args) {
    std::string bin = ZELVO_CRASH_CHILD_BIN;
    std::vector<std::string> all = {bin};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_ = ::fork();
    if (pid_ == 0) {
      int null = ::open("/dev/null", O_WRONLY);
      ::dup2(null, 2);
      ::execv(bin.c_str(), argv.data());
      ::_exit(127);
    }
  }
  ~Child() {
    if (pid_ > 0) Kill();
  }
  void Kill() {
    ::kill(pid_, SIGKILL);
    Wait();
  }
  // The exit status, or 128 + the signal.
  int Wait() {
    int st = 0;
    if (pid_ <= 0 || ::waitpid(pid_, &st, 0) != pid_) return -1;
    pid_ = -1;
    return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  }
  bool Running() {
    int st = 0;
    return pid_ > 0 && ::waitpid(pid_, &st, WNOHANG) == 0;
  }

 private:
  pid_t pid_ = -1;
};

// The lines of the marks file, read as they grow.
class Marks {
 public:
  explicit Marks(std::string path) : path_(std::move(path)) {}
  std::vector<std::string> Read() {
    auto text = fs::ReadFile(path_);
    std::vector<std::string> out;
    if (!text) return out;
    size_t at = 0;
    while (at < text->size()) {
      size_t eol = text->find('\n', at);
      if (eol == std::string::npos) break;
      out.push_back(text->substr(at, eol - at));
      at = eol + 1;
    }
    return out;
  }
  // Waits until `n` lines beginning with `prefix` came after line `from`,
  // or the child ended; whether they came. The bound is for a child that
  // hangs, not a slow one.
  bool WaitFor(Child& c, size_t from, const std::string& prefix, int n) {
    for (auto until = std::chrono::steady_clock::now() + std::chrono::minutes(2);
         std::chrono::steady_clock::now() < until;) {
      auto lines = Read();
      int seen = 0;
      for (size_t k = from; k < lines.size(); ++k) seen += lines[k].rfind(prefix, 0) == 0;
      if (seen >= n) return true;
      if (!c.Running()) return false;
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return false;
  }

 private:
  std::string path_;
};

class Crash : public QueueFixture, public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    StartService(GetParam(), 2);
    queueDir_ = dir_ / "queue";
    marks_ = dir_ / "marks";
  }

  std::vector<std::string> Args(const std::string& addPath = {}, const std::string& id = {}) {
    std::vector<std::string> a = {"--queue", queueDir_, "--server", dev_->URL(),   "--box",
                                  box_,      "--key",   kistcrypto::EncodeKey(keys_[box_]), "--marks", marks_};
    if (!addPath.empty()) {
      a.insert(a.end(), {"--add", addPath, "--id", id});
    }
    return a;
  }

  // After a kill: the job file reads cleanly, and every chunk the service
  // holds has its fingerprint recorded, equal to the stored bytes'.
  void CheckAfterKill(const std::string& id, int64_t size) {
    auto listing = LoadDir(queueDir_);
    ASSERT_OK(listing);
    EXPECT_TRUE(listing->Unreadable.empty()) << "a job file was left unreadable";
    if (listing->Jobs.empty()) return;  // completed and removed
    ASSERT_EQ(listing->Jobs.size(), 1u);
    const Loaded& l = listing->Jobs[0];
    EXPECT_EQ(l.Header.FileID, id);
    EXPECT_FALSE(l.Damaged) << "the job file holds records that make no sense";
    // One listing: a put the killed child sent may still be landing. Its
    // fingerprint was durable before it went out, so the job file read
    // above already holds it.
    const auto pieces = dev_->NumberedPieces(box_, id);
    const int64_t chunks = kistcrypto::ChunkCount(size);
    for (size_t k = 0; k < pieces.size(); ++k) {
      const auto& [number, piece] = pieces[k];
      // A piece is one sealed chunk, or a part of up to two.
      const int64_t first = GetParam() == "parts" ? number * 2 : number;
      const int64_t end = GetParam() == "parts" ? std::min(chunks, first + 2) : first + 1;
      size_t off = 0;
      for (int64_t i = first; i < end; ++i) {
        size_t n = static_cast<size_t>(std::min<int64_t>(kChunkBytes, size - i * kChunkBytes) + 16);
        if (off + n > piece.size()) {
          ADD_FAILURE() << "piece " << number << " is shorter than its chunks";
          break;
        }
        auto fp = ChunkFingerprint(l.Header, std::span<const uint8_t>(
            reinterpret_cast<const uint8_t*>(piece.data()) + off, n));
        auto it = l.Sent.find(i);
        EXPECT_TRUE(it != l.Sent.end() && it->second == *fp)
            << "chunk " << i << " is on the service without its fingerprint in the job file";
        off += n;
      }
    }
  }

  void ExpectNoViolation(Marks& m) {
    for (const auto& line : m.Read()) {
      EXPECT_EQ(line.rfind("VIOLATION", 0), std::string::npos) << line;
      EXPECT_EQ(line.rfind("RESTART", 0), std::string::npos) << line;
    }
  }

  std::string queueDir_, marks_;
};

TEST_P(Crash, TwentyKillsAndTheFileArrivesWhole) {
  const int64_t size = 39 * kChunkBytes + 123;  // 40 chunks
  std::string path = WriteFile("big", size, 9);
  const std::string id = *NewUUID();
  // Storage takes a while to answer, so that kills land during puts.
  auto slow = Fault({{"route", "storage.*"}, {"delayMs", 60}});
  // Until the last child, completion is refused with a long Retry-After, so
  // that no child can finish the job before its kill, however late the
  // kill comes on a slow machine: a child that sent everything waits there.
  auto holdCompletion = [](int after) {
    return Fault({{"route", "files.complete"}, {"status", 503}, {"retryAfter", 120}, {"after", after}});
  };
  ASSERT_EQ(dev_->SetFaults(json::Ordered::array({slow, holdCompletion(0)})), 200);

  const uint64_t seed = std::random_device{}();
  std::mt19937_64 rng(seed);
  SCOPED_TRACE("seed " + std::to_string(seed));
  Marks marks(marks_);
  const std::string phases[] = {"seal", "put", "fsync"};
  int killed = 0;
  for (int kill = 0; kill < 20; ++kill) {
    const bool betweenPasses = kill >= 16;
    if (betweenPasses) {
      // Completion loses a chunk, so a second pass follows; kill during it.
      // The completion after that pass is held.
      std::uniform_int_distribution<int64_t> chunk(0, 39);
      ASSERT_EQ(dev_->SetFaults(json::Ordered::array(
                    {slow, holdCompletion(1),
                     Fault({{"route", "files.complete"},
                            {"incomplete", json::Ordered::array({chunk(rng)})},
                            {"times", 1}})})),
                200);
    }
    const size_t from = marks.Read().size();
    Child c(kill == 0 ? Args(path, id) : Args());
    std::string phase = betweenPasses ? "complete" : phases[kill % 3];
    // Keep some of the file for the completion passes at the end: once
    // little is left, kill while the held chunks are verified (sealed
    // again), which sends nothing. "Little" is what a run reads ahead
    // before its first put returns (eight chunk buffers, three more on the
    // wire): with less left there is no read after a put to aim at.
    const int64_t pieces = GetParam() == "parts" ? 20 : 40;
    const int64_t left = pieces - static_cast<int64_t>(dev_->PieceNumbers(box_, id).size());
    const bool spare = !betweenPasses && left <= (GetParam() == "parts" ? 7 : 12);
    if (spare) phase = "verify";
    bool reached = false;
    if (phase == "verify") {
      reached = marks.WaitFor(c, from, "read", std::uniform_int_distribution<int>(1, 3)(rng));
      std::this_thread::sleep_for(std::chrono::microseconds(std::uniform_int_distribution<int>(0, 3000)(rng)));
    } else if (phase == "complete") {
      reached = marks.WaitFor(c, from, "complete", 1);
      std::this_thread::sleep_for(std::chrono::microseconds(std::uniform_int_distribution<int>(0, 30000)(rng)));
    } else {
      // Reads after the run's first put are reads for sending, not for
      // verifying what the service held.
      const int nth = std::uniform_int_distribution<int>(1, 2)(rng);
      reached = marks.WaitFor(c, from, "put", phase == "put" ? nth : 1);
      if (reached && phase != "put") {
        auto lines = marks.Read();
        size_t firstPut = from;
        while (firstPut < lines.size() && lines[firstPut].rfind("put", 0) != 0) ++firstPut;
        reached = marks.WaitFor(c, firstPut, "read", nth);
      }
      // After a read the chunk is sealed, fingerprinted and its record
      // synced within a few milliseconds; a put waits for slow storage.
      const int maxDelay = phase == "seal" ? 2000 : phase == "fsync" ? 15000 : 50000;
      std::this_thread::sleep_for(std::chrono::microseconds(std::uniform_int_distribution<int>(0, maxDelay)(rng)));
    }
    const bool wasRunning = c.Running();
    c.Kill();
    auto lines = marks.Read();
    const std::string last = lines.size() > from ? lines.back() : "(nothing)";
    const std::string what = "kill " + std::to_string(kill) + " aimed at " + phase + ", after \"" + last + "\"" +
                             (reached && wasRunning ? "" : " (the child had ended)");
    std::cout << what << "\n";
    SCOPED_TRACE(what);
    ExpectNoViolation(marks);
    CheckAfterKill(id, size);
    if (HasFailure()) return;
    if (reached && wasRunning) ++killed;
  }
  // Every kill hit a running upload: the file was not done before the last.
  EXPECT_EQ(killed, 20);

  ASSERT_EQ(dev_->SetFaults(json::Ordered::array()), 200);
  Child last(Args());
  EXPECT_EQ(last.Wait(), 0);
  ExpectNoViolation(marks);
  Header h = LocalHeader(dev_->URL(), box_, path);
  h.FileID = id;
  ExpectStored(h, contents_[path]);
  auto listing = LoadDir(queueDir_);
  ASSERT_OK(listing);
  EXPECT_TRUE(listing->Jobs.empty() && listing->Unreadable.empty());
}

TEST_P(Crash, SourceChangedWhileDownSendsNothingOfIt) {
  struct Case {
    const char* name;
    bool keepTime;  // put the old modification time back
  };
  for (const Case c : {Case{"modified", false}, Case{"modified, time put back", true}}) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(queueDir_);  // one job at a time in this queue
    const int64_t size = 12 * kChunkBytes;
    std::string path = WriteFile(std::string("src-") + (c.keepTime ? "k" : "m"), size, 3);
    const std::string id = *NewUUID();
    // Slow storage, and completion held with a long Retry-After, so that the
    // first child cannot finish the job before its kill on a slow machine.
    ASSERT_EQ(dev_->SetFaults(json::Ordered::array(
                  {Fault({{"route", "storage.*"}, {"delayMs", 100}}),
                   Fault({{"route", "files.complete"}, {"status", 503}, {"retryAfter", 120}})})),
              200);
    Marks marks(marks_);
    {
      const size_t from = marks.Read().size();
      Child first(Args(path, id));
      ASSERT_TRUE(marks.WaitFor(first, from, "put", 1));
      // Chunk 0 must be held (piece 0 in either mode); with three workers
      // another piece can land first.
      auto holdsFirst = [&] {
        auto pieces = dev_->PieceNumbers(box_, id);
        return std::find(pieces.begin(), pieces.end(), 0) != pieces.end();
      };
      ASSERT_TRUE(Eventually(holdsFirst));
      first.Kill();
    }
    CheckAfterKill(id, size);
    ASSERT_FALSE(dev_->PieceNumbers(box_, id).empty());
    const int64_t oldTime = MtimeNanos(path);
    {
      // Chunk 0, which the service holds, changes.
      int fd = ::open(path.c_str(), O_WRONLY);
      ASSERT_GE(fd, 0);
      ASSERT_EQ(::pwrite(fd, "changed", 7, 100), 7);
      ::close(fd);
      if (c.keepTime) {
        timespec ts[2];
        ts[0].tv_nsec = UTIME_OMIT;
        ts[1].tv_sec = oldTime / 1'000'000'000;
        ts[1].tv_nsec = oldTime % 1'000'000'000;
        ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), ts, 0), 0);
      }
    }
    ASSERT_EQ(dev_->ClearFaults(), 200);
    const size_t from = marks.Read().size();
    Child second(Args());
    EXPECT_EQ(second.Wait(), 3);
    auto lines = marks.Read();
    std::vector<std::string> after(lines.begin() + static_cast<long>(from), lines.end());
    for (const auto& l : after) EXPECT_EQ(l.rfind("put", 0), std::string::npos) << "sent after the change: " << l;
    EXPECT_NE(std::find(after.begin(), after.end(), "failed source_changed"), after.end());
    // The job file records the file's change time, which no write leaves
    // as it was: either way it stops before the service is even asked.
    EXPECT_EQ(std::find(after.begin(), after.end(), "register"), after.end());
    // What the service holds is still only what was recorded before the change.
    CheckAfterKill(id, size);
  }
}

INSTANTIATE_TEST_SUITE_P(Modes, Crash, ::testing::Values("blocks", "parts"), ModeName);

}  // namespace
}  // namespace zelvo::queue::testing
