// Power loss during an upload. The queue writes its job files through a
// file system that records what was flushed; after a counted number of
// file operations the power goes (that operation and all later ones are
// refused, and nothing more reaches the service), or that one operation
// fails as on a disk error; then everything not flushed is thrown away,
// and a new queue loads what survived and goes on against the development
// service. A killed process keeps what the page cache holds; this keeps
// only what an fsync put on the disk.
//
// Every start must find each job the queue had accepted; no chunk may go
// out before its fingerprint would survive a power loss; nothing the
// service confirmed goes out again; no job is restarted under a new id; a
// job that was done stays gone; and the service ends up holding exactly a
// fresh sealing of the source.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <iostream>
#include <random>
#include <set>

#include "fixture.h"
#include "power_fs.h"
#include "support/matchers.h"

namespace zelvo::queue::testing {
namespace {

using ::testing::IsEmpty;

constexpr int kPerPart = 2;

const Err ErrPowerOff = Err::New("test: de stroom is uitgevallen");

// Passes the queue's calls on while the power is on. At every put it
// checks, with the file system of the current start, that the
// fingerprint of each chunk going out is in the job file as a power loss
// would leave it.
class PoweredUploader final : public Uploader {
 public:
  PoweredUploader(Uploader& inner, std::string queueDir) : inner_(inner), queueDir_(std::move(queueDir)) {}

  // The file system of a new start, with the power on; null: power off.
  void Connect(PowerCutFS* fsys) {
    std::lock_guard lk(mu_);
    fs_ = fsys;
    on_ = fsys != nullptr;
  }
  void PowerOff() { on_ = false; }
  std::vector<std::string> Violations() {
    std::lock_guard lk(mu_);
    return violations_;
  }

  Result<api::Ticket> RegisterFile(const Context& ctx, std::string_view boxID, std::string_view fileID, int64_t chunks,
                                   int64_t cipherSize) override {
    if (!on_) return Fail(ErrPowerOff);
    return inner_.RegisterFile(ctx, boxID, fileID, chunks, cipherSize);
  }
  Result<api::PartURLs> PartURLs(const Context& ctx, std::string_view boxID, std::string_view fileID,
                                 std::span<const int64_t> parts) override {
    if (!on_) return Fail(ErrPowerOff);
    return inner_.PartURLs(ctx, boxID, fileID, parts);
  }
  Err PutBlock(const Context& ctx, std::string_view tmpl, int64_t index, std::span<const uint8_t> sealed) override {
    if (!on_) return ErrPowerOff;
    const std::span<const uint8_t> one[] = {sealed};
    checkDurable(RecordingUploader::fileOf(tmpl), index, one);
    return inner_.PutBlock(ctx, tmpl, index, sealed);
  }
  Err PutPart(const Context& ctx, std::string_view url, std::span<const std::span<const uint8_t>> sealed) override {
    if (!on_) return ErrPowerOff;
    checkDurable(RecordingUploader::fileOf(url), RecordingUploader::partOf(url) * kPerPart, sealed);
    return inner_.PutPart(ctx, url, sealed);
  }
  Err CompleteFile(const Context& ctx, std::string_view boxID, std::string_view fileID) override {
    if (!on_) return ErrPowerOff;
    return inner_.CompleteFile(ctx, boxID, fileID);
  }

 private:
  void checkDurable(const std::string& fileID, int64_t first, std::span<const std::span<const uint8_t>> sealed) {
    PowerCutFS* fsys = nullptr;
    {
      std::lock_guard lk(mu_);
      fsys = fs_;
    }
    std::optional<std::string> text = fsys ? fsys->Durable(jobPath(queueDir_, fileID)) : std::nullopt;
    auto parsed = text ? parse(*text) : Fail(ErrNoHeader);
    for (size_t k = 0; k < sealed.size(); ++k) {
      const int64_t index = first + static_cast<int64_t>(k);
      auto fp = parsed ? ChunkFingerprint(parsed->second.Header, sealed[k]) : Fail(parsed.error());
      if (parsed && fp && parsed->second.Sent.contains(index) && parsed->second.Sent.at(index) == *fp) continue;
      std::lock_guard lk(mu_);
      violations_.push_back("chunk " + std::to_string(index) + " of " + fileID +
                            " went out before its fingerprint was durable" +
                            (text ? "" : " (a power loss takes the job file away)"));
    }
  }

  Uploader& inner_;
  const std::string queueDir_;
  std::atomic<bool> on_{false};
  std::mutex mu_;
  PowerCutFS* fs_ = nullptr;             // guarded by mu_
  std::vector<std::string> violations_;  // guarded by mu_
};

class PowerLoss : public QueueFixture, public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    StartService(GetParam(), kPerPart);
    root_ = dir_ / "state";
    queueDir_ = root_ + "/queue";
    power_ = std::make_unique<PoweredUploader>(*uploader_, queueDir_);
  }
  void TearDown() override {
    m_.reset();  // before its file system and the service go
    fsys_.reset();
  }

  // An empty folder for the queue's folder to be made in.
  void FreshState() {
    std::filesystem::remove_all(root_);
    std::filesystem::create_directory(root_);
  }

  // The chunks whose fingerprints the job file on disk holds now.
  int64_t Recorded(const std::string& id) {
    auto text = fs::ReadFile(jobPath(queueDir_, id));
    auto parsed = text ? parse(*text) : Fail(text.error());
    return parsed ? static_cast<int64_t>(parsed->second.Sent.size()) : 0;
  }

  // Uploads `path` as one job. Start number i (0 adds the job) runs on a
  // disk with faultFor(i, file id); the power goes at the end of every
  // start, keeping nothing unflushed unless `rng` is given (and never after
  // a start that ran the upload to its end). The number of starts whose
  // fault came.
  int UploadThrough(const std::string& path, const std::function<DiskFault(size_t, const std::string&)>& faultFor,
                    std::mt19937_64* rng) {
    const Header h = LocalHeader(dev_->URL(), box_, path);
    const std::string& id = h.FileID;
    bool accepted = false;  // the queue has said it holds the job
    bool done = false;      // the queue has reported the job done
    bool clean = false;     // the last start ended with the job done and the disk and power intact
    int faults = 0;
    std::string story;
    for (size_t start = 0; start < 10; ++start) {
      SCOPED_TRACE("start " + std::to_string(start));
      m_.reset();
      const DiskFault fault = clean ? DiskFault{} : faultFor(start, id);
      fsys_ = std::make_unique<PowerCutFS>(root_, fault, [this] { power_->PowerOff(); });
      power_->Connect(fsys_.get());
      auto events = std::make_shared<Events>();
      Config c = BaseConfig();
      c.Dir = queueDir_;
      c.FS = fsys_.get();
      c.API = power_.get();
      c.Emit = [events](const core::Event& ev) { (*events)(ev); };
      NewManager(c);
      if (HasFatalFailure()) return 0;

      bool present = false;
      if (start > 0) {
        auto listing = LoadDir(queueDir_);
        EXPECT_OK(listing);
        if (listing) {
          EXPECT_THAT(listing->Unreadable, IsEmpty()) << "a power loss left a job file unreadable";
        }
        auto n = m_->Load(dev_->URL(), kAccount);
        EXPECT_OK(n);
        auto j = m_->Job(id);
        present = j.has_value();
        if (clean) {
          EXPECT_FALSE(present) << "a power loss brought back a job that was done";
          break;
        }
        if (!present && done) break;  // its removal survived
        // Loading may cut off a torn line, and the power can go right there.
        if (!fsys_->Cut() && !fsys_->Failed()) {
          EXPECT_TRUE(present || !accepted) << "a power loss took away a job the queue had accepted";
        }
        accepted = accepted || present;
        // A job that failed on a disk error is tried again, as a user would.
        if (present && j->State == core::JobState::Failed) m_->Resume(id);
      }
      if (!present && !fsys_->Cut()) accepted = m_->Add(h).has_value();

      const bool settled = Eventually([&] {
        if (fsys_->Cut() || events->GoneWith(id, true) || !host_.Restarts().empty()) return true;
        auto j = m_->Job(id);
        return !j || j->State == core::JobState::Failed || j->State == core::JobState::Waiting;
      });
      EXPECT_TRUE(settled) << "the upload neither ended nor lost its power";
      EXPECT_THAT(host_.Restarts(), IsEmpty()) << "a power loss cost the job its progress";
      const std::optional<core::Job> last = m_->Job(id);
      // The power is gone: nothing of this start may touch the disk or the
      // service any more, and what it had not flushed is lost. Once the
      // manager is gone its last events are in.
      m_.reset();
      power_->Connect(nullptr);
      const bool wasCut = fsys_->Cut(), failed = fsys_->Failed();
      const bool doneNow = events->GoneWith(id, true);
      if (!wasCut && !failed && !doneNow) {
        ADD_FAILURE() << "the upload stopped on a sound disk with the power on: "
                      << (last ? std::string(core::JobStateName(last->State)) + " " + (last->Error ? last->Error->Code + " " + last->Error->Message : "")
                               : "gone");
        return 0;
      }
      if (wasCut) story += " power lost after " + std::to_string(*fault.cutAfter) + ";";
      if (failed) story += " operation " + std::to_string(*fault.failAfter + 1) + " failed;";
      faults += wasCut || failed;
      done = done || doneNow;
      clean = doneNow && !wasCut && !failed;
      fsys_->LosePower(clean ? nullptr : rng);
      fsys_.reset();
      if (HasFatalFailure()) return 0;
    }
    EXPECT_TRUE(done) << "the upload never ended";
    std::cout << "upload:" << (faults ? story : " no fault came;") << " done\n";

    ExpectStored(h, contents_[path]);
    EXPECT_THAT(power_->Violations(), IsEmpty());
    std::set<int64_t> confirmed;
    for (const auto& call : uploader_->Calls()) {
      if ((call.op != "block" && call.op != "part") || call.fileID != id) continue;
      EXPECT_FALSE(confirmed.contains(call.index))
          << call.op << " " << call.index << " went out again after the service had confirmed it";
      if (call.ok) confirmed.insert(call.index);
    }
    return faults;
  }

  std::string root_, queueDir_;
  std::unique_ptr<PoweredUploader> power_;
  std::unique_ptr<PowerCutFS> fsys_;
};

// Every place of a small upload (two chunks; one part in parts mode),
// from making the queue folder to removing the done job's file, in turn:
// the power goes there, or that one operation fails and the power goes
// once the queue has dealt with it.
TEST_P(PowerLoss, AtEveryFileOperationOfAnUpload) {
  const std::string path = WriteFile("two", kChunkBytes + 1000, 5);
  struct Case {
    const char* name;
    DiskFault (*at)(int64_t);
  };
  const Case cases[] = {
      {"power lost", [](int64_t k) { return DiskFault{.cutAfter = k}; }},
      {"one operation failed", [](int64_t k) { return DiskFault{.failAfter = k}; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int64_t k = 0;
    for (; k < 200; ++k) {
      SCOPED_TRACE("after " + std::to_string(k) + " file operations");
      FreshState();
      auto first = [&](size_t start, const std::string&) { return start == 0 ? c.at(k) : DiskFault{}; };
      if (UploadThrough(path, first, nullptr) == 0 || HasFailure()) break;
    }
    ASSERT_FALSE(HasFailure());
    // The folder, the job file and a record per chunk all went through the
    // file system under test.
    EXPECT_GE(k, 2 * 2 + 5);
  }
}

// Up to three power losses in a row at seeded places of a larger upload,
// each keeping a random part of what was not flushed.
TEST_P(PowerLoss, SeveralInARowKeepingSomeOfTheUnflushed) {
  constexpr int64_t kChunks = 5;
  const std::string path = WriteFile("five", (kChunks - 1) * kChunkBytes + 777, 6);
  for (uint64_t seed : {1u, 2u, 3u, 4u, 5u, 6u}) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937_64 rng(seed);
    // Anywhere in what is left: adding the job takes seven operations,
    // each chunk two (record and flush), the end two.
    auto faultFor = [&](size_t start, const std::string& id) -> DiskFault {
      if (start >= 3) return {};
      const int64_t left = 2 * (kChunks - Recorded(id)) + 2 + (start == 0 ? 7 : 1);
      return DiskFault{.cutAfter = std::uniform_int_distribution<int64_t>(0, left)(rng)};
    };
    FreshState();
    UploadThrough(path, faultFor, &rng);
    if (HasFailure()) return;
  }
}

// Many files added at once share their folder flushes; a removal follows.
// Wherever the power goes, and whatever part of the unflushed a disk
// keeps, every job the queue said it holds is there at the next start,
// and a job whose removal was reported done does not come back. The
// service is out of reach: this is about the queue's own files.
TEST_P(PowerLoss, AddingManyAtOnceThenRemovingOne) {
  constexpr int kFiles = 5;
  std::vector<std::string> paths;
  for (int i = 0; i < kFiles; ++i) paths.push_back(WriteFile("small" + std::to_string(i), 1000 + i, 10 + i));
  std::mt19937_64 rng(29);
  int64_t k = 0;
  for (; k < 200; ++k) {
    for (bool keepSome : {false, true}) {
      SCOPED_TRACE("power lost after " + std::to_string(k) + " file operations" +
                   (keepSome ? ", some of the unflushed kept" : ""));
      FreshState();
      fsys_ = std::make_unique<PowerCutFS>(root_, DiskFault{.cutAfter = k}, [this] { power_->PowerOff(); });
      power_->Connect(nullptr);
      Config c = BaseConfig();
      c.Dir = queueDir_;
      c.FS = fsys_.get();
      c.API = power_.get();
      NewManager(c);
      ASSERT_FALSE(HasFatalFailure());
      ASSERT_OK(m_->Load(dev_->URL(), kAccount));

      std::vector<Header> hs;
      for (const auto& p : paths) hs.push_back(LocalHeader(dev_->URL(), box_, p));
      auto added = m_->AddAll(hs);
      ASSERT_EQ(added.size(), hs.size());
      std::set<std::string> accepted, removed;
      for (size_t i = 0; i < hs.size(); ++i) {
        if (added[i]) accepted.insert(hs[i].FileID);
      }
      if (accepted.contains(hs[0].FileID)) {
        EXPECT_TRUE(m_->Remove(hs[0].FileID));
        // Its folder flush is the removal's last step; a power still on
        // after it means the removal is on the disk.
        if (!fsys_->Cut()) removed.insert(hs[0].FileID);
      }
      const bool cut = fsys_->Cut();
      m_.reset();
      fsys_->LosePower(keepSome ? &rng : nullptr);
      fsys_.reset();

      auto listing = LoadDir(queueDir_);
      ASSERT_OK(listing);
      EXPECT_THAT(listing->Unreadable, IsEmpty()) << "a power loss left a job file unreadable";
      std::set<std::string> back;
      for (const auto& l : listing->Jobs) back.insert(l.Header.FileID);
      for (const auto& id : accepted) {
        if (removed.contains(id)) {
          EXPECT_FALSE(back.contains(id)) << "a power loss brought back the removed job " << id;
        } else if (id != hs[0].FileID) {
          EXPECT_TRUE(back.contains(id)) << "a power loss took away the accepted job " << id;
        }
      }
      if (!cut && !keepSome) {
        // Nothing failed: all were accepted, and only the removed one is gone.
        EXPECT_EQ(accepted.size(), hs.size());
        EXPECT_EQ(back.size(), hs.size() - 1);
      }
      if (HasFailure()) return;
      if (!cut && keepSome) goto done;  // every operation of the batch has had its turn
    }
  }
done:
  // Making the folder, five files (each made, written, flushed and
  // renamed), the folder flush and the removal all went through it.
  EXPECT_GE(k, 1 + 5 * 4 + 1 + 2);
  std::cout << "batch: " << k << " places for the power to go\n";
}

INSTANTIATE_TEST_SUITE_P(Modes, PowerLoss, ::testing::Values("blocks", "parts"), ModeName);

// The stand-in disk itself: what it keeps of each kind of change. The
// tests above are only as good as this.
TEST(PowerCutFS, KeepsWhatWasFlushedAndNothingElse) {
  using Files = std::map<std::string, std::string>;
  using Ops = std::function<void(PowerCutFS&, const std::string& root)>;
  // A new file `name` holding `data`, flushed, renamed into place.
  auto place = [](PowerCutFS& f, const std::string& dir, const std::string& name, const std::string& data) {
    auto t = f.CreateTemp(dir, ".t-");
    ASSERT_OK(t);
    ASSERT_OK(t->first->WriteAt(data, 0));
    ASSERT_OK(t->first->Sync());
    ASSERT_OK(t->first->Close());
    ASSERT_OK(f.Rename(t->second, dir + "/" + name));
  };
  auto append = [](PowerCutFS& f, const std::string& path, const std::string& data, int64_t at, bool sync) {
    auto w = f.OpenWritable(path);
    ASSERT_OK(w);
    ASSERT_OK((*w)->WriteAt(data, at));
    if (sync) {
      ASSERT_OK((*w)->Sync());
    }
  };
  struct Case {
    const char* name;
    Ops ops;
    Files after;
  };
  const Case cases[] = {
      {"a new file without its folder flushed", [&](PowerCutFS& f, const std::string& r) { place(f, r, "n", "x"); },
       {{"old", "old"}}},
      {"a new file with its folder flushed",
       [&](PowerCutFS& f, const std::string& r) {
         place(f, r, "n", "x");
         ASSERT_OK(f.SyncDir(r));
       },
       {{"n", "x"}, {"old", "old"}}},
      {"a write not flushed", [&](PowerCutFS& f, const std::string& r) { append(f, r + "/old", "er", 3, false); },
       {{"old", "old"}}},
      {"a write flushed", [&](PowerCutFS& f, const std::string& r) { append(f, r + "/old", "er", 3, true); },
       {{"old", "older"}}},
      {"a truncation not flushed",
       [&](PowerCutFS& f, const std::string& r) {
         auto w = f.OpenWritable(r + "/old");
         ASSERT_OK(w);
         ASSERT_OK((*w)->Truncate(1));
       },
       {{"old", "old"}}},
      {"a removal without its folder flushed",
       [&](PowerCutFS& f, const std::string& r) { ASSERT_OK(f.Remove(r + "/old")); }, {{"old", "old"}}},
      {"a removal with its folder flushed",
       [&](PowerCutFS& f, const std::string& r) {
         ASSERT_OK(f.Remove(r + "/old"));
         ASSERT_OK(f.SyncDir(r));
       },
       {}},
      {"a flushed file in a new folder whose parent was not flushed",
       [&](PowerCutFS& f, const std::string& r) {
         ASSERT_OK(f.Mkdir(r + "/d", 0700));
         place(f, r + "/d", "n", "x");
         ASSERT_OK(f.SyncDir(r + "/d"));
       },
       {{"old", "old"}}},
      {"a new folder made durable the way the queue makes it",
       [&](PowerCutFS& f, const std::string& r) {
         ASSERT_OK(fs::MkdirAll(f, r + "/d/e", 0700));
         place(f, r + "/d/e", "n", "x");
         ASSERT_OK(f.SyncDir(r + "/d/e"));
       },
       {{"d/e/n", "x"}, {"old", "old"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    zelvo::testing::TempDir t;
    std::ofstream(t / "old") << "old";
    PowerCutFS f(t.path());
    c.ops(f, t.path());
    f.LosePower(nullptr);
    Files got;
    for (const auto& e : std::filesystem::recursive_directory_iterator(t.path())) {
      if (!e.is_regular_file()) continue;
      std::ifstream in(e.path(), std::ios::binary);
      got[std::filesystem::relative(e.path(), t.path()).string()].assign(std::istreambuf_iterator<char>(in), {});
    }
    EXPECT_EQ(got, c.after);
  }
}

TEST(PowerCutFS, RefusesEverythingFromTheCutOn) {
  zelvo::testing::TempDir t;
  std::ofstream(t / "x") << "x";
  int cuts = 0;
  PowerCutFS f(t.path(), DiskFault{.cutAfter = 2}, [&] { ++cuts; });
  EXPECT_OK(f.Mkdir(t / "a", 0700));
  EXPECT_OK(f.Mkdir(t / "b", 0700));
  EXPECT_EQ(cuts, 0);
  EXPECT_TRUE(f.Mkdir(t / "c", 0700));
  EXPECT_TRUE(f.SyncDir(t.path()));
  EXPECT_FALSE(f.OpenWritable(t / "x").has_value());
  EXPECT_EQ(cuts, 1);
  EXPECT_TRUE(f.Cut());
  EXPECT_FALSE(std::filesystem::exists(t / "c"));
}

}  // namespace
}  // namespace zelvo::queue::testing
