// The upload pipeline against the development service over real HTTP, in
// blocks and in parts mode: whole files, resumed jobs, changed sources,
// restarts, incomplete completions, refused credentials, ticket expiry.
#include <fcntl.h>
#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fixture.h"
#include "net/testing/server.h"
#include "support/matchers.h"

namespace zelvo::queue::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::UnorderedElementsAreArray;

std::vector<int64_t> Range(int64_t from, int64_t to) {
  std::vector<int64_t> v;
  for (int64_t i = from; i < to; ++i) v.push_back(i);
  return v;
}

using Pipeline = ModeTest;

TEST_P(Pipeline, UploadsWholeFiles) {
  // Parts of 2 chunks: 4 MiB + 1 is one part with a short second chunk.
  const int64_t sizes[] = {0, 1, kChunkBytes, kChunkBytes + 1, 10 * MiB};
  std::vector<Header> jobs;
  for (size_t i = 0; i < std::size(sizes); ++i) {
    jobs.push_back(AddJob(WriteFile("f" + std::to_string(i), sizes[i], static_cast<uint32_t>(i + 1))));
  }
  for (const auto& h : jobs) {
    ASSERT_TRUE(WaitDone(h.FileID)) << h.Name;
    ExpectStored(h, contents_[h.Path]);
    const int64_t pieces = Parts() ? (h.Chunks + 1) / 2 : h.Chunks;
    EXPECT_THAT(Puts(h.FileID), UnorderedElementsAreArray(Range(0, pieces))) << h.Name;
    EXPECT_EQ(events_.JobsOf(h.FileID).back().State, core::JobState::Done);
    EXPECT_EQ(events_.JobsOf(h.FileID).back().SentBytes, h.Size);
  }
  // One slot per chunk worker (parts of 2 need one each): never more than three puts.
  EXPECT_LE(uploader_->MaxConcurrentPuts(), 3);
  // The empty file went as one sealed chunk of 16 bytes, the tag alone.
  EXPECT_EQ(dev_->Pieces(box_, jobs[0].FileID), std::vector<std::string>{SealAll(keys_[box_], jobs[0].FileID, "")[0]});
  EXPECT_EQ(m_->Len(), 0);
  EXPECT_EQ(GoneCalls().size(), std::size(sizes));
}

class Resume : public ModeTest {
 protected:
  // Runs the job until the service holds at least chunks 0..upTo, then
  // closes the manager in the middle of the upload (or pauses the job and
  // unloads the queue): puts of later pieces wait until then, so that some
  // are left however fast the pipeline.
  void StopAfter(const Header& h, int64_t upTo, bool pause = false) {
    uploader_->HoldAbove(Parts() ? upTo / 2 : upTo);
    struct release {
      RecordingUploader& u;
      ~release() { u.HoldNone(); }  // also when a check below gives up
    } releaseHeld{*uploader_};
    std::mutex mu;
    std::set<int64_t> seen;
    std::condition_variable cv;
    Config c = BaseConfig();
    c.BlockConfirmed = [&](std::string_view, int64_t i) {
      std::lock_guard lk(mu);
      seen.insert(i);
      cv.notify_all();
    };
    NewManager(c);
    ASSERT_OK(m_->Add(h));
    {
      std::unique_lock lk(mu);
      ASSERT_TRUE(cv.wait_for(lk, 120s, [&] {
        for (int64_t i = 0; i <= upTo; ++i) {
          if (!seen.contains(i)) return false;
        }
        return true;
      })) << "confirmed: " << ::testing::PrintToString(seen);
    }
    if (pause) {
      ASSERT_TRUE(m_->Pause(h.FileID));
      m_->Unload();  // waits for the stopped run
    } else {
      m_->Close(Background());
    }
    m_.reset();
    auto held = dev_->PieceNumbers(h.BoxID, h.FileID);
    ASSERT_FALSE(held.empty());
    ASSERT_LT(static_cast<int64_t>(held.size()), Parts() ? (h.Chunks + 1) / 2 : h.Chunks) << "nothing left to resume";
  }
};

TEST_P(Resume, VerifiesHeldChunksAndSendsOnlyTheMissingOnes) {
  std::string path = WriteFile("big", (Parts() ? 12 : 9) * kChunkBytes + 5);
  Header h = LocalHeader(dev_->URL(), box_, path);
  // Slow storage keeps most chunks unsent when the first manager stops.
  ASSERT_EQ(dev_->SetFaults(json::Ordered::array({Fault({{"route", "storage.*"}, {"delayMs", 150}})})), 200);
  StopAfter(h, 1);
  ASSERT_EQ(dev_->ClearFaults(), 200);
  // A new job's records are its chunks' tags.
  {
    auto loaded = JobFileOf(h.FileID);
    ASSERT_OK(loaded);
    // The queue let go of the job with what the service had confirmed:
    // at least the pieces waited for, and none it does not hold.
    const int64_t per = Parts() ? 2 : 1;
    EXPECT_GE(loaded->Confirmed, 2 * kChunkBytes);
    EXPECT_LE(loaded->Confirmed,
              static_cast<int64_t>(dev_->PieceNumbers(h.BoxID, h.FileID).size()) * per * kChunkBytes);
    EXPECT_EQ(loaded->Header.Fingerprints, "tag");
    ASSERT_FALSE(loaded->Sent.empty());
    const auto sealed = SealAll(keys_[box_], h.FileID, contents_[path]);
    for (const auto& [i, fp] : loaded->Sent) {
      const std::string& c = sealed[static_cast<size_t>(i)];
      EXPECT_EQ(fp, TagFingerprint(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(c.data()), c.size())).value())
          << "chunk " << i;
    }
  }

  const size_t callsBefore = uploader_->Calls().size();
  Reload();
  ASSERT_TRUE(WaitDone(h.FileID));
  ExpectStored(h, contents_[path]);

  // Only the pieces the service did not hold went out again.
  // (What the service held is what its answer to the new registration
  // said: a put cut off by the close may still have landed after it.)
  std::vector<int64_t> again;
  std::set<int64_t> held;
  auto calls = uploader_->Calls();
  for (size_t i = callsBefore; i < calls.size(); ++i) {
    if (calls[i].op == "register" && held.empty()) held.insert(calls[i].uploaded.begin(), calls[i].uploaded.end());
    if ((calls[i].op == "block" || calls[i].op == "part") && calls[i].ok) again.push_back(calls[i].index);
  }
  ASSERT_FALSE(held.empty());
  std::vector<int64_t> expected;
  const int64_t per = Parts() ? 2 : 1;
  for (int64_t p : Range(0, (h.Chunks + per - 1) / per)) {
    bool whole = true;
    for (int64_t i = p * per; i < std::min(h.Chunks, (p + 1) * per); ++i) whole = whole && held.contains(i);
    if (!whole) expected.push_back(p);
  }
  EXPECT_THAT(again, UnorderedElementsAreArray(expected));
  // It was verified first, with the held chunks counted as sent.
  std::vector<core::JobState> states;
  for (const auto& j : events_.JobsOf(h.FileID)) {
    if (states.empty() || states.back() != j.State) states.push_back(j.State);
  }
  using core::JobState;
  EXPECT_THAT(states, ::testing::IsSupersetOf(
                          {JobState::Verifying, JobState::Uploading, JobState::Finishing, JobState::Done}));
  EXPECT_TRUE(logs_->Has("upload hervat: de blokken op de server zijn nagegaan"));
}

// A paused job read back by a new queue shows what the service had
// confirmed, as it did before the restart, and still resumes from it.
TEST_P(Resume, APausedJobListsItsConfirmedBytesAfterARestart) {
  std::string path = WriteFile("big", 6 * kChunkBytes + 5);
  Header h = LocalHeader(dev_->URL(), box_, path);
  StopAfter(h, 1, /*pause=*/true);
  auto loaded = JobFileOf(h.FileID);
  ASSERT_OK(loaded);
  EXPECT_EQ(loaded->State, SavedState::Paused);
  // Chunks 0 and 1 (one part of two, or two blocks) went; the rest waited.
  EXPECT_EQ(loaded->Confirmed, 2 * kChunkBytes);
  auto paused = events_.JobsOf(h.FileID);
  ASSERT_FALSE(paused.empty());
  EXPECT_EQ(paused.back().State, core::JobState::Paused);
  EXPECT_EQ(paused.back().SentBytes, 2 * kChunkBytes) << "as the job stood before the restart";

  Reload();
  auto j = JobNow(h.FileID);
  ASSERT_TRUE(j);
  EXPECT_EQ(j->State, core::JobState::Paused);
  EXPECT_EQ(j->SentBytes, 2 * kChunkBytes);
  EXPECT_EQ(m_->Totals().SentBytes, 2 * kChunkBytes);

  ASSERT_TRUE(m_->Resume(h.FileID));
  ASSERT_TRUE(WaitDone(h.FileID));
  ExpectStored(h, contents_[path]);
  EXPECT_THAT(host_.Restarts(), ::testing::IsEmpty());
}

TEST_P(Resume, SourceChangedAfterChunkThreeStopsDuringVerification) {
  std::string path = WriteFile("big", (Parts() ? 14 : 9) * kChunkBytes);
  Header h = LocalHeader(dev_->URL(), box_, path);
  // As in a job file from before identities were recorded: the change time
  // would tell at once, so only the fingerprints are left to.
  h.Identity.reset();
  ASSERT_EQ(dev_->SetFaults(json::Ordered::array({Fault({{"route", "storage.*"}, {"delayMs", 150}})})), 200);
  StopAfter(h, 3);
  ASSERT_EQ(dev_->ClearFaults(), 200);

  // Chunk 2 changes; size and modification time stay what they were, so
  // only the fingerprints can tell.
  {
    int fd = ::open(path.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::pwrite(fd, "XXXX", 4, 2 * kChunkBytes + 10), 4);
    ::close(fd);
    timespec ts[2];
    ts[0].tv_nsec = UTIME_OMIT;
    ts[1].tv_sec = h.Modified / 1'000'000'000;
    ts[1].tv_nsec = h.Modified % 1'000'000'000;
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), ts, 0), 0);
  }
  const size_t callsBefore = uploader_->Calls().size();
  Reload();
  ASSERT_TRUE(WaitState(h.FileID, core::JobState::Failed));
  auto j = JobNow(h.FileID);
  ASSERT_TRUE(j->Error);
  EXPECT_EQ(j->Error->Code, "source_changed");
  EXPECT_EQ(j->Error->Message,
            "Het bestand is gewijzigd sinds de upload begon. Upload het opnieuw of verwijder het uit het pakket.");
  auto calls = uploader_->Calls();
  for (size_t i = callsBefore; i < calls.size(); ++i) {
    EXPECT_NE(calls[i].op, "block") << "a chunk of the changed file was sent";
    EXPECT_NE(calls[i].op, "part") << "a part of the changed file was sent";
  }
  auto loaded = JobFileOnceRecorded(h.FileID, SavedState::Failed);
  ASSERT_OK(loaded);
  EXPECT_EQ(loaded->State, SavedState::Failed);
  EXPECT_EQ(loaded->Code, "source_changed");
}

TEST_P(Resume, TouchedFileStopsBeforeAnythingIsRegistered) {
  std::string path = WriteFile("big", (Parts() ? 12 : 6) * kChunkBytes);
  Header h = LocalHeader(dev_->URL(), box_, path);
  ASSERT_EQ(dev_->SetFaults(json::Ordered::array({Fault({{"route", "storage.*"}, {"delayMs", 150}})})), 200);
  StopAfter(h, 0);
  ASSERT_EQ(dev_->ClearFaults(), 200);
  timespec ts[2];
  ts[0].tv_nsec = UTIME_OMIT;
  ts[1].tv_sec = h.Modified / 1'000'000'000 + 5;
  ts[1].tv_nsec = 0;
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), ts, 0), 0);

  const size_t callsBefore = uploader_->Calls().size();
  Reload();
  ASSERT_TRUE(WaitState(h.FileID, core::JobState::Failed));
  EXPECT_EQ(JobNow(h.FileID)->Error->Code, "source_changed");
  EXPECT_EQ(uploader_->Calls().size(), callsBefore) << "the service was asked although the file was touched";
}

// After a restart the file must still be the one the job was added for.
// Size and modification time can be made to match by anyone who may write
// it; the recorded device, inode and change time cannot. A job file that
// records none (written by older code) keeps the old comparison.
TEST_P(Resume, AfterARestartTheRecordedFileIdentityDecides) {
  auto putTimeBack = [](const std::string& path, int64_t modified) {
    timespec ts[2];
    ts[0].tv_nsec = UTIME_OMIT;
    ts[1].tv_sec = modified / 1'000'000'000;
    ts[1].tv_nsec = modified % 1'000'000'000;
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), ts, 0), 0);
  };
  struct Case {
    const char* name;
    bool recorded;  // the job file holds the file's identity
    std::function<void(const std::string& path, const Header& h)> change;
    bool changed;
  };
  const Case cases[] = {
      {"rewritten in place where nothing was sent yet, its time put back", true,
       [&](const std::string& path, const Header& h) {
         int fd = ::open(path.c_str(), O_WRONLY);
         ASSERT_GE(fd, 0);
         ASSERT_EQ(::pwrite(fd, "XXXX", 4, h.Size - 100), 4);
         ::close(fd);
         putTimeBack(path, h.Modified);
       },
       true},
      {"another file of the same size and time renamed into place", true,
       [&](const std::string& path, const Header& h) {
         const std::string other = path + ".other";
         ASSERT_OK(fs::WriteFileAtomic(dir_.path(), ".w-", other.substr(other.rfind('/') + 1), MakeContent(h.Size, 77),
                                       "schrijven", "plaatsen"));
         putTimeBack(other, h.Modified);
         ASSERT_EQ(::rename(other.c_str(), path.c_str()), 0);
       },
       true},
      {"untouched", true, [](const std::string&, const Header&) {}, false},
      {"untouched, in a job file that records no identity", false, [](const std::string&, const Header&) {},
       false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = WriteFile("ident-" + std::to_string(n++), (Parts() ? 12 : 6) * kChunkBytes);
    Header h = LocalHeader(dev_->URL(), box_, path);
    ASSERT_TRUE(h.Identity);
    if (!c.recorded) h.Identity.reset();
    ASSERT_EQ(dev_->SetFaults(json::Ordered::array({Fault({{"route", "storage.*"}, {"delayMs", 150}})})), 200);
    StopAfter(h, 0);
    ASSERT_EQ(dev_->ClearFaults(), 200);
    {
      auto loaded = JobFileOf(h.FileID);
      ASSERT_OK(loaded);
      EXPECT_EQ(loaded->Header.Identity, h.Identity);
    }
    c.change(path, h);

    const size_t callsBefore = uploader_->Calls().size();
    Reload();
    // Either end, so that the wrong one fails at once with what it was.
    ASSERT_TRUE(Eventually([&] {
      auto j = JobNow(h.FileID);
      return events_.GoneWith(h.FileID, true) || (j && j->State == core::JobState::Failed);
    }));
    if (c.changed) {
      auto j = JobNow(h.FileID);
      ASSERT_TRUE(j) << "the job finished with bytes of the changed file";
      ASSERT_EQ(j->State, core::JobState::Failed);
      ASSERT_TRUE(j->Error);
      EXPECT_EQ(j->Error->Code, "source_changed");
      EXPECT_EQ(uploader_->Calls().size(), callsBefore) << "the service was asked although the file is another";
    } else {
      auto j = JobNow(h.FileID);
      ASSERT_TRUE(events_.GoneWith(h.FileID, true))
          << "ended " << (j && j->Error ? j->Error->Code : std::string("without finishing"));
      EXPECT_THAT(host_.Restarts(), ::testing::IsEmpty());
      ExpectStored(h, contents_[path]);
    }
  }
}

// A job file that cannot vouch for what the service holds: the job starts
// over under a new file id.
TEST_P(Resume, UnprovableJobFileRestartsUnderANewID) {
  struct Case {
    const char* name;
    std::function<std::string(const std::string& text)> edit;
  };
  const Case cases[] = {
      {"fingerprint of a held chunk missing",
       [](const std::string& text) {
         // Drop the record of chunk 0, which the service holds.
         std::string out;
         size_t at = 0;
         while (at < text.size()) {
           size_t eol = text.find('\n', at);
           std::string line = text.substr(at, eol - at + 1);
           if (line.find("\"i\":0,") == std::string::npos) out += line;
           at = eol + 1;
         }
         return out;
       }},
      {"damaged record", [](const std::string& text) { return text + "kein json\n"; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = WriteFile(std::string("f-") + (c.name[0] == 'f' ? "a" : "b"), (Parts() ? 12 : 6) * kChunkBytes);
    Header h = LocalHeader(dev_->URL(), box_, path);
    ASSERT_EQ(dev_->SetFaults(json::Ordered::array({Fault({{"route", "storage.*"}, {"delayMs", 150}})})), 200);
    StopAfter(h, 1);
    ASSERT_EQ(dev_->ClearFaults(), 200);
    const std::string file = jobPath(dir_ / "queue", h.FileID);
    auto text = fs::ReadFile(file);
    ASSERT_OK(text);
    ASSERT_OK(fs::WriteFileAtomic(dir_ / "queue", ".e-", h.FileID + ".job", c.edit(*text), "w", "p"));

    const size_t before = host_.Restarts().size();
    Reload();
    ASSERT_TRUE(Eventually([&] { return host_.Restarts().size() == before + 1; }));
    auto [oldID, newID] = host_.Restarts().back();
    EXPECT_EQ(oldID, h.FileID);
    ASSERT_TRUE(WaitDone(newID));
    Header n = h;
    n.FileID = newID;
    ExpectStored(n, contents_[path]);
    EXPECT_TRUE(events_.GoneWith(h.FileID, false));
    EXPECT_FALSE(events_.GoneWith(h.FileID, true)) << "the old run's result counted";
    EXPECT_FALSE(fs::ReadFile(file)) << "the old job file stayed";
    EXPECT_TRUE(logs_->Has("upload begint opnieuw: jobbestand onvolledig"));
  }
}

// A job file written before tags became the fingerprints (kept as it was
// written, only its server and path put in): its records are SHA-256
// digests, and the upload it describes must resume without starting over.
class EarlierJobFile : public QueueFixture, public ::testing::Test {
 protected:
  static constexpr const char* kFile = "5a1e0c3e-9f4b-4c1d-8e2a-6b7c8d9e0f10";
  static constexpr const char* kBox = "0b0e1d2c-3a4b-4c5d-8e6f-708192a3b4c5";
  static constexpr int64_t kSize = 2 * kChunkBytes + 1000;
  static constexpr int64_t kModified = 1767225600123456789;

  void SetUp() override {
    StartService("blocks");
    kistcrypto::BoxKey key;
    for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<uint8_t>(i + 1);
    ASSERT_OK(client_->CreateBox(Background(), kBox, "bob@example.nl", Time::Now().Add(std::chrono::hours(24))));
    host_.SetKey(kBox, key);
    keys_[kBox] = key;
    path_ = WriteFile("earlier", kSize, 29);
    SetModified();

    auto text = fs::ReadFile(ZELVO_QUEUE_TESTDATA "/sha256-fingerprints.job");
    ASSERT_OK(text);
    std::string job = *text;
    for (auto [from, to] : {std::pair<std::string, std::string>{"http://127.0.0.1:9", dev_->URL()},
                            {"/placeholder/earlier", path_}}) {
      const size_t at = job.find(from);
      ASSERT_NE(at, std::string::npos) << from;
      job.replace(at, from.size(), to);
    }
    ASSERT_OK(fs::MkdirAll(dir_ / "queue", 0700));
    ASSERT_OK(fs::WriteFileAtomic(dir_ / "queue", ".f-", std::string(kFile) + ".job", job, "w", "p"));

    // What the earlier run had sent: chunks 0 and 1.
    auto sealed = SealAll(key, kFile, contents_[path_]);
    auto t = client_->RegisterFile(Background(), kBox, kFile, 3, kistcrypto::CipherSize(kSize));
    ASSERT_OK(t);
    for (int64_t i : {0, 1}) {
      ASSERT_OK(client_->PutBlock(Background(), t->URLTemplate, i,
                                  std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(sealed[i].data()),
                                                           sealed[i].size())));
    }
  }
  void TearDown() override { m_.reset(); }

  // The file's modification time back to what the job file says.
  void SetModified() {
    timespec ts[2];
    ts[0].tv_nsec = UTIME_OMIT;
    ts[1].tv_sec = kModified / 1'000'000'000;
    ts[1].tv_nsec = kModified % 1'000'000'000;
    ASSERT_EQ(::utimensat(AT_FDCWD, path_.c_str(), ts, 0), 0);
  }
  std::vector<int64_t> Blocks() {
    std::vector<int64_t> out;
    for (const auto& c : uploader_->Calls()) {
      if (c.op == "block" && c.ok) out.push_back(c.index);
    }
    return out;
  }

  std::string path_;
};

TEST_F(EarlierJobFile, ResumesWithItsSHA256Fingerprints) {
  Reload();
  ASSERT_TRUE(WaitDone(kFile));
  EXPECT_THAT(host_.Restarts(), ::testing::IsEmpty()) << "the earlier job started over";
  EXPECT_THAT(Blocks(), ElementsAre(2)) << "only the chunk the earlier run had not sent goes out";
  EXPECT_TRUE(logs_->Has("upload hervat: de blokken op de server zijn nagegaan"));
  Header h;
  h.BoxID = kBox;
  h.FileID = kFile;
  ExpectStored(h, contents_[path_]);
}

// Paused by a program that recorded no confirmations: listed as it was
// then, with nothing sent, and resumed from what the service holds.
TEST_F(EarlierJobFile, PausedWithoutConfirmationsListsNothingSentAndResumes) {
  const std::string file = jobPath(dir_ / "queue", kFile);
  auto text = fs::ReadFile(file);
  ASSERT_OK(text);
  ASSERT_OK(fs::WriteFileAtomic(dir_ / "queue", ".f-", std::string(kFile) + ".job", *text + R"({"state":"paused"})" "\n",
                                "w", "p"));
  Reload();
  auto j = JobNow(kFile);
  ASSERT_TRUE(j);
  EXPECT_EQ(j->State, core::JobState::Paused);
  EXPECT_EQ(j->SentBytes, 0);
  ASSERT_TRUE(m_->Resume(kFile));
  ASSERT_TRUE(WaitDone(kFile));
  EXPECT_THAT(host_.Restarts(), ::testing::IsEmpty()) << "the earlier job started over";
  EXPECT_THAT(Blocks(), ElementsAre(2));
}

TEST_F(EarlierJobFile, SourceChangedSinceTheEarlierRunIsCaught) {
  // Chunk 1 changes; size and modification time stay, so only its
  // SHA-256 fingerprint can tell.
  int fd = ::open(path_.c_str(), O_WRONLY);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::pwrite(fd, "XXXX", 4, kChunkBytes + 10), 4);
  ::close(fd);
  SetModified();
  Reload();
  ASSERT_TRUE(WaitState(kFile, core::JobState::Failed));
  EXPECT_EQ(JobNow(kFile)->Error->Code, "source_changed");
  EXPECT_THAT(Blocks(), ::testing::IsEmpty()) << "a chunk of the changed file was sent";
  EXPECT_THAT(host_.Restarts(), ::testing::IsEmpty());
}

TEST_P(Pipeline, IncompleteCompletionResendsOnlyTheMissingChunk) {
  std::string path = WriteFile("f", 5 * kChunkBytes);
  ASSERT_EQ(dev_->SetFaults(json::Ordered::array(
                {Fault({{"route", "files.complete"}, {"incomplete", json::Ordered::array({2})}, {"times", 1}})})),
            200);
  Header h = AddJob(path);
  ASSERT_TRUE(WaitDone(h.FileID));
  ExpectStored(h, contents_[path]);

  auto calls = uploader_->Calls();
  auto firstComplete = std::find_if(calls.begin(), calls.end(), [](const Call& c) { return c.op == "complete"; });
  ASSERT_NE(firstComplete, calls.end());
  std::vector<int64_t> again;
  for (auto it = firstComplete; it != calls.end(); ++it) {
    if (it->op == "block" || it->op == "part") again.push_back(it->index);
  }
  // Chunk 2 alone, or its part (chunks 2 and 3) in parts mode.
  EXPECT_THAT(again, ElementsAre(Parts() ? 1 : 2));
  EXPECT_EQ(uploader_->CallsOf("complete").size(), 2u);
}

TEST_P(Pipeline, ThirdIncompleteAnswerFailsTheJob) {
  std::string path = WriteFile("f", 3 * kChunkBytes);
  ASSERT_EQ(dev_->SetFaults(json::Ordered::array(
                {Fault({{"route", "files.complete"}, {"incomplete", json::Ordered::array({2})}, {"times", 3}})})),
            200);
  Header h = AddJob(path);
  ASSERT_TRUE(WaitState(h.FileID, core::JobState::Failed));
  EXPECT_EQ(JobNow(h.FileID)->Error->Code, "upload_failed");
  EXPECT_EQ(uploader_->CallsOf("complete").size(), 3u);
}

TEST_P(Pipeline, RefusedStorageCredentials) {
  std::string path = WriteFile("f", 1000);
  if (!Parts()) {
    // Four 403s in a row to one block: three fresh tickets, then the run ends.
    ASSERT_EQ(dev_->SetFaults(json::Ordered::array({Fault({{"route", "storage.block"}, {"status", 403}, {"times", 4}})})),
              200);
  } else {
    // A part is tried six times in all, with new URLs and fresh tickets.
    ASSERT_EQ(dev_->SetFaults(json::Ordered::array({Fault({{"route", "storage.part"}, {"status", 403}, {"times", 6}})})),
              200);
  }
  Header h = AddJob(path);
  ASSERT_TRUE(WaitState(h.FileID, core::JobState::Failed));
  auto j = JobNow(h.FileID);
  EXPECT_EQ(j->Error->Code, "upload_failed");
  EXPECT_TRUE(j->Error->Retryable);
  EXPECT_EQ(uploader_->CallsOf(Parts() ? "part" : "block").size(), Parts() ? 6u : 4u);
  if (!Parts()) {
    EXPECT_EQ(uploader_->CallsOf("register").size(), 4u);
  }

  // Credentials refused until the file is registered again, from the
  // middle of an upload on: survived with fresh ones.
  m_->Remove(h.FileID);
  ASSERT_EQ(dev_->SetFaults(json::Ordered::array({Fault({{"route", "storage.*"}, {"delayMs", 100}})})), 200);
  std::atomic<bool> switched{false};
  uploader_->AfterPut([&](int64_t) {
    if (switched.exchange(true)) return;
    dev_->SetFaults(json::Ordered::array({Fault({{"route", "storage.*"}, {"status", 401}, {"untilRenewed", true}})}));
  });
  const size_t before = uploader_->Calls().size();
  Header again = AddJob(WriteFile("g", 6 * kChunkBytes + 3));
  ASSERT_TRUE(WaitDone(again.FileID));
  ExpectStored(again, contents_[again.Path]);
  auto calls = uploader_->Calls();
  size_t refused = 0;
  for (size_t i = before; i < calls.size(); ++i) refused += (calls[i].op == "block" || calls[i].op == "part") && !calls[i].ok;
  EXPECT_GT(refused, 0u) << "the fault never hit";
}

TEST_P(Pipeline, ShortLivedTicketsAreRenewedBeforeUse) {
  struct Case {
    int64_t ttl;
    bool renewed;
  };
  // Renewal comes when a ticket has less than two minutes left: a ticket of
  // 100 s always has, one of an hour only if the upload took 58 minutes (a
  // ticket of three minutes would have been renewed on a machine that took
  // a minute for these four chunks).
  for (const Case c : {Case{100, true}, Case{3600, false}}) {
    SCOPED_TRACE(c.ttl);
    ASSERT_EQ(dev_->SetSettings(Fault({{"ticketTtlSeconds", c.ttl}})), 200);
    const size_t before = uploader_->Calls().size();
    Header h = AddJob(WriteFile("t" + std::to_string(c.ttl), 4 * kChunkBytes));
    ASSERT_TRUE(WaitDone(h.FileID));
    ExpectStored(h, contents_[h.Path]);
    size_t registers = 0, urlRequests = 0;
    auto calls = uploader_->Calls();
    for (size_t i = before; i < calls.size(); ++i) {
      registers += calls[i].op == "register";
      urlRequests += calls[i].op == "parts";
    }
    if (Parts()) {
      // Parts tickets never expire as such; their URLs do.
      EXPECT_EQ(registers, 1u);
      EXPECT_EQ(urlRequests > 0, c.renewed);
    } else {
      // One registration at the start, and one before each block when the
      // template expires within two minutes.
      EXPECT_EQ(registers, c.renewed ? 5u : 1u);
    }
  }
}

TEST_P(Pipeline, PauseDuringSealingRecordsAndSendsNothingMore) {
  std::string path = WriteFile("f", 3 * kChunkBytes);
  std::atomic<bool> paused{false};
  std::string id;
  {
    std::lock_guard lk(host_.mu);
    host_.readHook = [&](const Header& h, int64_t offset) {
      if (offset == 1 * kChunkBytes && !paused.exchange(true)) m_->Pause(h.FileID);
    };
  }
  Header h = AddJob(path);
  ASSERT_TRUE(WaitState(h.FileID, core::JobState::Paused));
  m_->Unload();  // waits for the cancelled run
  auto loaded = JobFileOf(h.FileID);
  ASSERT_OK(loaded);
  EXPECT_FALSE(loaded->Sent.contains(1)) << "chunk 1 was recorded after the pause";
  EXPECT_EQ(loaded->State, SavedState::Paused);
  for (int64_t p : Puts(h.FileID, false)) EXPECT_NE(p, Parts() ? 0 : 1);
}

TEST_P(Pipeline, ProgressAfterAPauseChangesNothing) {
  std::string path = WriteFile("f", 6 * kChunkBytes);
  std::mutex mu;
  std::condition_variable cv;
  int64_t firstPut = -1;
  bool confirmedLate = false;
  Config c = BaseConfig();
  c.BlockConfirmed = [&](std::string_view, int64_t) {
    std::lock_guard lk(mu);
    confirmedLate = firstPut >= 0;
    cv.notify_all();
  };
  NewManager(c);
  std::string id;
  // The pause lands after storage took a chunk and before the run counts it.
  uploader_->AfterPut([&](int64_t n) {
    std::lock_guard lk(mu);
    if (firstPut >= 0) return;
    firstPut = n;
    m_->Pause(id);
  });
  Header h = LocalHeader(dev_->URL(), box_, path);
  id = h.FileID;
  ASSERT_OK(m_->Add(h));
  {
    std::unique_lock lk(mu);
    ASSERT_TRUE(cv.wait_for(lk, 120s, [&] { return confirmedLate; }));
  }
  m_->Unload();
  auto jobs = events_.JobsOf(id);
  auto pausedAt = std::find_if(jobs.begin(), jobs.end(), [](const core::Job& j) { return j.State == core::JobState::Paused; });
  ASSERT_NE(pausedAt, jobs.end());
  EXPECT_EQ(pausedAt->SentBytes, 0);
  for (auto it = pausedAt; it != jobs.end(); ++it) EXPECT_EQ(it->SentBytes, 0) << "late progress counted";
  EXPECT_EQ(jobs.back().State, core::JobState::Paused);
  // Nor written down as confirmed, for the next start to show.
  auto loaded = JobFileOf(id);
  ASSERT_OK(loaded);
  EXPECT_EQ(loaded->Confirmed, 0);
}

// A blocks ticket without a template says there is nothing left to
// upload. From a service that lacks chunks, that used to end the job as
// done with the file never stored; it is an invalid answer instead. The
// stand-in speaks real HTTP and answers every registration that way.
TEST(PipelineTicket, NoTemplateWhileChunksAreMissingFailsTheJob) {
  struct T : QueueFixture {
    void Run() {
      std::mutex mu;
      std::vector<std::string> seen;  // guarded by mu
      net::TestServer svc;            // stops before what its handlers use goes
      svc.Http().set_logger([&](const httplib::Request& req, const httplib::Response&) {
        std::lock_guard lk(mu);
        seen.push_back(req.method + " " + req.path);
      });
      svc.Http().Post(R"(/api/v1/boxes/[^/]+/files)", [](const httplib::Request&, httplib::Response& res) {
        res.set_content(R"({"urlTemplate":"","uploadedChunks":[0]})", "application/json");
      });
      ASSERT_TRUE(svc.Start());
      auto c = api::New(svc.Origin(), [](const Context&) -> Result<std::string> { return std::string("dev:") + kAlice; });
      ASSERT_OK(c);
      client_ = *c;
      uploader_ = std::make_unique<RecordingUploader>(client_);
      box_ = *NewUUID();
      host_.SetKey(box_, *kistcrypto::GenerateBoxKey());
      NewManager();

      Header h = LocalHeader(svc.Origin(), box_, WriteFile("f", 2 * kChunkBytes + 5));  // 3 chunks, 1 held
      ASSERT_OK(m_->Add(h));
      ASSERT_TRUE(Eventually([&] {
        auto j = m_->Job(h.FileID);
        return events_.GoneWith(h.FileID, true) || (j && j->State == core::JobState::Failed);
      }));
      EXPECT_FALSE(events_.GoneWith(h.FileID, true)) << "the job ended as done";
      auto j = JobNow(h.FileID);
      ASSERT_TRUE(j && j->Error);
      EXPECT_EQ(j->Error->Code, "server");
      EXPECT_THAT(uploader_->CallsOf("complete"), ::testing::IsEmpty());
      m_.reset();
      std::lock_guard lk(mu);
      EXPECT_THAT(seen, ::testing::Each(::testing::StartsWith("POST /api/v1/boxes/" + box_ + "/files")));
      EXPECT_THAT(seen, ::testing::Not(::testing::IsEmpty()));
    }
  } t;
  t.Run();
}

TEST_P(Pipeline, ServiceHoldingTheWholeFileSucceedsAtOnce) {
  std::string path = WriteFile("f", kChunkBytes + 9);
  Header h = AddJob(path);
  ASSERT_TRUE(WaitDone(h.FileID));
  // The same job again after it completed (a crash before its file was
  // deleted): nothing is sent, and it succeeds.
  const size_t before = uploader_->Calls().size();
  ASSERT_OK(m_->Add(h));
  ASSERT_TRUE(Eventually([&] { return m_->Len() == 0; }));
  auto calls = uploader_->Calls();
  ASSERT_EQ(calls.size(), before + 1);
  EXPECT_EQ(calls.back().op, "register");
  ExpectStored(h, contents_[path]);
}

INSTANTIATE_TEST_SUITE_P(Modes, Pipeline, ::testing::Values("blocks", "parts"), ModeName);
INSTANTIATE_TEST_SUITE_P(Modes, Resume, ::testing::Values("blocks", "parts"), ModeName);

// Parts of four chunks: part 0, 1 and 2 of a ten-chunk file are 4, 4 and 2
// chunks, and a part worker holds two slots.
TEST(PartsLayout, TenChunksInPartsOfFour) {
  struct T : QueueFixture {
    void Run() {
      StartService("parts", 4);
      NewManager();
      Header h = AddJob(WriteFile("ten", 9 * kChunkBytes + 1));
      ASSERT_TRUE(WaitDone(h.FileID));
      ExpectStored(h, contents_[h.Path]);
      std::map<int64_t, size_t> chunksOf;
      for (const auto& c : uploader_->CallsOf("part")) chunksOf[c.index] = c.sizes.size();
      EXPECT_EQ(chunksOf, (std::map<int64_t, size_t>{{0, 4}, {1, 4}, {2, 2}}));
      // Two slots per part worker, three in all: one part at a time.
      EXPECT_EQ(uploader_->MaxConcurrentPuts(), 1);
      m_.reset();
    }
  } t;
  t.Run();
}

}  // namespace
}  // namespace zelvo::queue::testing
