// The queue manager: scheduling in queue order, pause and resume, kicks,
// loading, unloading, removing, closing, totals, and what each outcome of
// a run does to its job; against the development service.
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/filesystem.h"
#include "fixture.h"
#include "support/matchers.h"

namespace zelvo::queue::testing {
namespace {

using ::testing::ElementsAre;
using zelvo::testing::IsErr;

// Holds runs at OpenSource until the test lets each job through.
class Gate {
 public:
  Err Arrive(const Context& ctx, const std::string& id) {
    std::unique_lock lk(mu_);
    arrived_.push_back(id);
    cv_.notify_all();
    if (!ctx.Wait(cv_, lk, [&] { return all_ || open_.contains(id); })) return ctx.Error();
    return {};
  }
  void Open(const std::string& id) {
    std::lock_guard lk(mu_);
    open_.insert(id);
    cv_.notify_all();
  }
  void OpenAll() {
    std::lock_guard lk(mu_);
    all_ = true;
    cv_.notify_all();
  }
  std::vector<std::string> Arrived() {
    std::lock_guard lk(mu_);
    return arrived_;
  }
  bool WaitArrived(size_t n) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, 120s, [&] { return arrived_.size() >= n; });
  }

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::vector<std::string> arrived_;  // guarded by mu_
  std::set<std::string> open_;        // guarded by mu_
  bool all_ = false;                  // guarded by mu_
};

class ManagerTest : public QueueFixture, public ::testing::Test {
 protected:
  void SetUp() override {
    StartService("blocks");
    // No ticks of the retry loop, which would wake waiting jobs after its
    // interval: a test that runs that long on a slow machine would see a
    // state it did not cause. Only the loop's own test has it tick.
    Config c = BaseConfig();
    c.RetryInterval = 1h;
    NewManager(c);
  }
  void TearDown() override { m_.reset(); }
  // A manager whose job files go through `fsys`, with the same quiet retry
  // loop as SetUp's. The fixture keeps `fsys` until the manager is gone: a
  // run may still be flushing a removal after the test saw its job end.
  void NewManagerOn(std::shared_ptr<fs::FileSystem> fsys) {
    Config c = BaseConfig();
    c.RetryInterval = 1h;
    c.FS = fsys.get();
    NewManager(c);
    fsys_ = std::move(fsys);
  }
  std::shared_ptr<fs::FileSystem> fsys_;

  void HoldAtOpen(Gate& g) {
    std::lock_guard lk(host_.mu);
    host_.openHook = [&g](const Context& ctx, const Header& h) { return g.Arrive(ctx, h.FileID); };
  }
  void OnBoxKey(std::function<Err(const Context&, std::string_view)> f) {
    std::lock_guard lk(host_.mu);
    host_.boxKeyHook = std::move(f);
  }
};

TEST_F(ManagerTest, AtMostThreeRunInQueueOrder) {
  Gate gate;
  HoldAtOpen(gate);
  // Five jobs restored at once, with equal added-at times: the file ids
  // decide the order.
  const Time at = Time::Now();
  std::vector<std::string> ids;
  for (int i = 0; i < 5; ++i) {
    Header h = LocalHeader(dev_->URL(), box_, WriteFile("f" + std::to_string(i), 10), at);
    ASSERT_OK(createJobFile(dir_ / "queue", h));
    ids.push_back(h.FileID);
  }
  std::sort(ids.begin(), ids.end());
  auto n = m_->Load(dev_->URL(), kAccount);
  ASSERT_OK(n);
  EXPECT_EQ(*n, 5);
  std::vector<std::string> order;
  for (const auto& j : m_->Jobs()) order.push_back(j.ID);
  EXPECT_EQ(order, ids);

  ASSERT_TRUE(gate.WaitArrived(3));
  // Room for a fourth worker, if one was started. Sound code starts none
  // however long this is, so a slow machine can only miss a fault here.
  std::this_thread::sleep_for(200ms);
  EXPECT_THAT(gate.Arrived(), ::testing::UnorderedElementsAre(ids[0], ids[1], ids[2]));

  gate.Open(ids[1]);
  ASSERT_TRUE(WaitDone(ids[1]));
  ASSERT_TRUE(gate.WaitArrived(4));
  EXPECT_EQ(gate.Arrived()[3], ids[3]);  // the fourth in queue order, not the fifth
  // A paused run gives its place to the next in line.
  EXPECT_TRUE(m_->Pause(ids[0]));
  ASSERT_TRUE(gate.WaitArrived(5)) << "pausing a running job started no other";
  EXPECT_EQ(gate.Arrived()[4], ids[4]);
  gate.OpenAll();
  EXPECT_TRUE(m_->Resume(ids[0]));
  for (const auto& id : ids) ASSERT_TRUE(WaitDone(id));
}

TEST_F(ManagerTest, PauseResumeAndResumeAll) {
  Gate gate;
  HoldAtOpen(gate);
  Header a = AddJob(WriteFile("a", 10));
  Header b = AddJob(WriteFile("b", 10));
  ASSERT_TRUE(gate.WaitArrived(2));
  EXPECT_TRUE(m_->Pause(a.FileID));
  EXPECT_FALSE(m_->Pause(*NewUUID()));
  EXPECT_EQ(JobNow(a.FileID)->State, core::JobState::Paused);
  auto rec = JobFileOf(a.FileID);
  ASSERT_OK(rec);
  EXPECT_EQ(rec->State, SavedState::Paused);

  // b fails for good: a failed job is left alone by ResumeAll.
  ASSERT_EQ(dev_->SetFaults(json::Ordered::array({Fault({{"route", "files.register"}, {"status", 403}, {"code", "tenant_blocked"}})})),
            200);
  gate.Open(b.FileID);
  ASSERT_TRUE(WaitState(b.FileID, core::JobState::Failed));
  ASSERT_EQ(dev_->ClearFaults(), 200);
  gate.OpenAll();
  m_->ResumeAll();
  ASSERT_TRUE(WaitDone(a.FileID));
  EXPECT_EQ(JobNow(b.FileID)->State, core::JobState::Failed);

  // Resume of a failed job writes a "queued" record and runs it again.
  Gate again;
  HoldAtOpen(again);
  EXPECT_TRUE(m_->Resume(b.FileID));
  ASSERT_TRUE(again.WaitArrived(1));
  auto after = JobFileOf(b.FileID);
  ASSERT_OK(after);
  EXPECT_EQ(after->State, SavedState::Queued);
  again.OpenAll();
  ASSERT_TRUE(WaitDone(b.FileID));
}

TEST_F(ManagerTest, KicksWakeOnlyTheirReasons) {
  std::atomic<bool> consent{false}, online{false};
  std::string boxFiles = box_, boxOffline = NewBox();
  OnBoxKey([&](const Context&, std::string_view box) -> Err {
    if (box == boxFiles && !consent) return core::MakeError("files_consent", "Toestemming nodig.", false);
    if (box == boxOffline && !online) return core::MakeError("offline", "Geen verbinding.", true);
    return {};
  });
  Header f = AddJob(WriteFile("f", 10), boxFiles);
  Header o = AddJob(WriteFile("o", 10), boxOffline);
  ASSERT_TRUE(WaitState(f.FileID, core::JobState::Waiting));
  ASSERT_TRUE(WaitState(o.FileID, core::JobState::Waiting));
  EXPECT_EQ(JobNow(f.FileID)->Wait, "files");
  EXPECT_EQ(JobNow(o.FileID)->Wait, "offline");
  ASSERT_TRUE(JobNow(o.FileID)->Error);
  EXPECT_EQ(JobNow(o.FileID)->Error->Code, "offline");  // the last problem of a waiting job

  consent = online = true;
  m_->Kick({"files"});
  ASSERT_TRUE(WaitDone(f.FileID));
  EXPECT_EQ(JobNow(o.FileID)->State, core::JobState::Waiting);
  m_->Kick();
  ASSERT_TRUE(WaitDone(o.FileID));
}

TEST_F(ManagerTest, KickDuringARunRequeuesWaitsButNotFailures) {
  struct Case {
    const char* name;
    Err answer;
    const char* state;  // right after the run
  };
  const Case cases[] = {
      {"wait", core::MakeError("not_signed_in", "Je bent niet ingelogd.", false), "queued"},
      {"failure", core::MakeError("tenant_blocked", "Geblokkeerd.", false), "failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::mutex mu;
    std::condition_variable_any cv;
    bool inRun = false, kicked = false;
    int calls = 0;
    std::vector<std::string> seen;
    OnBoxKey([&](const Context& ctx, std::string_view) -> Err {
      std::unique_lock lk(mu);
      if (++calls > 1) return {};
      inRun = true;
      cv.notify_all();
      ctx.Wait(cv, lk, [&] { return kicked; });
      return c.answer;
    });
    Header h = AddJob(WriteFile(std::string("k-") + c.name, 10));
    {
      std::unique_lock lk(mu);
      ASSERT_TRUE(cv.wait_for(lk, 120s, [&] { return inRun; }));
    }
    m_->Kick();
    {
      std::lock_guard lk(mu);
      kicked = true;
      cv.notify_all();
    }
    if (std::string(c.state) == "queued") {
      ASSERT_TRUE(WaitDone(h.FileID));  // queued at once, and run again
      bool waited = false;
      for (const auto& j : events_.JobsOf(h.FileID)) waited = waited || j.State == core::JobState::Waiting;
      EXPECT_FALSE(waited);
    } else {
      ASSERT_TRUE(WaitState(h.FileID, core::JobState::Failed));
    }
    OnBoxKey({});
  }
}

// What one run's outcome does to its job.
TEST_F(ManagerTest, OutcomesOfARun) {
  struct Case {
    const char* name;
    json::Ordered faults;
    std::function<Err(const Context&, std::string_view)> boxKey;
    std::string state;  // "gone" for a dropped job
    std::string wait = "";
    std::string code = "";
    bool retryable = false;
    std::string message = "";
  };
  auto register_ = [](int status, std::string code = "") {
    json::Ordered f = Fault({{"route", "files.register"}, {"status", status}});
    if (!code.empty()) f["code"] = code;
    return json::Ordered::array({f});
  };
  const Case cases[] = {
      {"service 401", register_(401), {}, "waiting", "signin"},
      {"service 503 six times", register_(503), {}, "waiting", "offline"},
      {"storage 503 throughout",
       json::Ordered::array({Fault({{"route", "storage.*"}, {"status", 503}})}),
       {},
       "failed",
       "",
       "upload_failed",
       true,
       "De opslag weigert de upload. Probeer het opnieuw."},
      {"tenant blocked", register_(403, "tenant_blocked"), {}, "failed", "", "tenant_blocked", false,
       "Je organisatie is door de aanbieder geblokkeerd. Er kan nu niets worden geüpload. Neem contact op met Korvane."},
      {"key store, passing", json::Ordered::array(),
       [](const Context&, std::string_view) { return core::MakeError("key_store", "Even niet.", true); }, "waiting",
       "offline"},
      {"key store, needs the user", json::Ordered::array(),
       [](const Context&, std::string_view) { return core::MakeError("key_store", "Aanmelden.", false); }, "waiting",
       "graph"},
      {"a lower call's own deadline", json::Ordered::array(),
       [](const Context&, std::string_view) { return Wrap("sleutel ophalen", DeadlineExceeded); }, "waiting",
       "offline"},
      {"box gone", json::Ordered::array(), [](const Context&, std::string_view) { return ErrBoxGone; }, "gone"},
      {"unknown box at the service", register_(404), {}, "gone"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(dev_->SetFaults(c.faults), 200);
    OnBoxKey(c.boxKey);
    const size_t notices = events_.Notices().size();
    Header h = AddJob(WriteFile(std::string("o-") + std::to_string(&c - cases), 100));
    if (c.state == "gone") {
      ASSERT_TRUE(Eventually([&] { return events_.GoneWith(h.FileID, false); }));
      EXPECT_FALSE(fs::ReadFile(jobPath(dir_ / "queue", h.FileID))) << "job file left behind";
      auto n = events_.Notices();
      ASSERT_EQ(n.size(), notices + 1);
      EXPECT_EQ(n.back(), goneNotice());
      ASSERT_TRUE(Eventually([&] { return !GoneCalls().empty() && GoneCalls().back().first == h.FileID; }));
      EXPECT_FALSE(GoneCalls().back().second);
      continue;
    }
    const std::optional<core::JobState> state = core::JobStateNamed(c.state);
    ASSERT_TRUE(state) << c.state;
    ASSERT_TRUE(WaitState(h.FileID, *state));
    auto j = JobNow(h.FileID);
    EXPECT_EQ(j->Wait, c.wait);
    if (!c.code.empty()) {
      ASSERT_TRUE(j->Error);
      EXPECT_EQ(j->Error->Code, c.code);
      EXPECT_EQ(j->Error->Retryable, c.retryable);
      EXPECT_EQ(j->Error->Message, c.message);
      auto rec = JobFileOnceRecorded(h.FileID, SavedState::Failed);
      ASSERT_OK(rec);
      EXPECT_EQ(rec->State, SavedState::Failed);
      EXPECT_EQ(rec->Code, c.code);
    }
    // Every kept job comes through once the cause is gone.
    ASSERT_EQ(dev_->ClearFaults(), 200);
    OnBoxKey({});
    if (c.state == "waiting") {
      m_->Kick({c.wait});
    } else {
      m_->Resume(h.FileID);
    }
    ASSERT_TRUE(WaitDone(h.FileID));
  }
}

TEST_F(ManagerTest, RetryLoopWakesJobsWaitingForTheNetwork) {
  Config c = BaseConfig();
  c.RetryInterval = 1s;
  NewManager(c);
  // The service refuses until the job has settled into waiting for the
  // network (a kick of the loop during a run only sends it round again);
  // then it takes the file, and nobody but the loop wakes the job.
  ASSERT_EQ(dev_->SetFaults(json::Ordered::array({Fault({{"route", "files.register"}, {"status", 503}})})), 200);
  Header h = AddJob(WriteFile("f", 10));
  ASSERT_TRUE(Eventually([&] {
    auto j = m_->Job(h.FileID);
    return j && j->State == core::JobState::Waiting && j->Wait == "offline";
  }));
  ASSERT_EQ(dev_->ClearFaults(), 200);
  ASSERT_TRUE(WaitDone(h.FileID));
}

TEST_F(ManagerTest, ProgressHeldBackByTheRateLimitStillGoesOut) {
  // A clock that stands still: every progress event after the first falls
  // inside the rate limit's window.
  Config c = BaseConfig();
  const Time still = Time::Now();
  c.Now = [still] { return still; };
  NewManager(c);
  // One block gets in; then storage asks for two minutes' patience, and
  // nothing moves while the test looks.
  ASSERT_EQ(dev_->SetFaults(json::Ordered::array(
                {Fault({{"route", "storage.block"}, {"after", 1}, {"status", 503}, {"retryAfter", 120}})})),
            200);
  Header h = AddJob(WriteFile("f", 2 * kChunkBytes + 10));
  // The confirmation of that block reaches the listeners even though no
  // event comes after it.
  EXPECT_TRUE(Eventually([&] {
    auto jobs = events_.JobsOf(h.FileID);
    return !jobs.empty() && jobs.back().SentBytes > 0;
  }));
}

TEST_F(ManagerTest, AddLoadUnloadRemoveClose) {
  Gate gate;
  HoldAtOpen(gate);
  Header a = AddJob(WriteFile("a", 10));
  EXPECT_THAT(ErrOf(m_->Add(a)), IsErr(ErrJobExists));
  Header bad = a;
  bad.FileID = *NewUUID();
  bad.Path = "relative";
  EXPECT_THAT(ErrOf(m_->Add(bad)), IsErr(ErrInvalidJob));

  // Another account's job stays on disk and out of this queue.
  Header other = LocalHeader(dev_->URL(), box_, dir_ / "a");
  other.Account = "00000000-0000-4000-8000-00000000de00/bob@example.nl";
  ASSERT_OK(createJobFile(dir_ / "queue", other));
  EXPECT_THAT(m_->BoxJobs(box_), ElementsAre(a.FileID));
  EXPECT_TRUE(m_->HasBoxJobs(box_));

  m_->Unload();
  EXPECT_EQ(m_->Len(), 0);
  EXPECT_FALSE(m_->HasBoxJobs(box_)) << "an unloaded job still counted for its box";
  EXPECT_TRUE(events_.GoneWith(a.FileID, false));
  EXPECT_OK(fs::ReadFile(jobPath(dir_ / "queue", a.FileID))) << "unloading deleted the job file";
  EXPECT_TRUE(GoneCalls().empty()) << "Gone called for an unloaded job";

  for (int i = 0; i < 2; ++i) {  // loading twice adds nothing twice
    auto n = m_->Load(dev_->URL(), kAccount);
    ASSERT_OK(n);
    EXPECT_EQ(*n, i == 0 ? 1 : 0);
  }
  EXPECT_EQ(m_->Len(), 1);
  EXPECT_FALSE(m_->Header(other.FileID));
  EXPECT_TRUE(m_->HasBoxJobs(box_)) << "a loaded job not counted for its box";

  // The box keeps jobs until its last one goes; another box's job is not
  // one of them.
  Header b = AddJob(WriteFile("b", 10));
  const std::string box2 = NewBox();
  Header c = AddJob(WriteFile("c", 10), box2);
  EXPECT_TRUE(m_->Remove(b.FileID));
  EXPECT_TRUE(m_->HasBoxJobs(box_)) << "removing one of two jobs left the box without jobs";
  EXPECT_TRUE(m_->Remove(a.FileID));
  EXPECT_FALSE(m_->Remove(a.FileID));
  EXPECT_FALSE(m_->HasBoxJobs(box_)) << "the box's last job removed, and the box still has jobs";
  EXPECT_TRUE(m_->HasBoxJobs(box2));
  EXPECT_TRUE(m_->Remove(c.FileID));
  EXPECT_FALSE(m_->HasBoxJobs(box2));
  EXPECT_FALSE(fs::ReadFile(jobPath(dir_ / "queue", a.FileID)));
  EXPECT_EQ(GoneCalls(),
            (std::vector<std::pair<std::string, bool>>{{b.FileID, false}, {a.FileID, false}, {c.FileID, false}}));
  EXPECT_OK(fs::ReadFile(jobPath(dir_ / "queue", other.FileID)));

  gate.OpenAll();
  m_->Close(Background());
  m_->Close(Background());  // a second close returns at once
  EXPECT_THAT(ErrOf(m_->Add(LocalHeader(dev_->URL(), box_, dir_ / "a"))), IsErr(ErrClosed));
  EXPECT_THAT(ErrOf(m_->Load(dev_->URL(), kAccount)), IsErr(ErrClosed));
}

TEST_F(ManagerTest, CloseStopsRunsAndKeepsTheirFiles) {
  Gate gate;
  HoldAtOpen(gate);
  Header a = AddJob(WriteFile("a", 10));
  ASSERT_TRUE(gate.WaitArrived(1));
  m_->Close(Background());  // the held run sees its context end
  EXPECT_OK(fs::ReadFile(jobPath(dir_ / "queue", a.FileID)));
  gate.OpenAll();
  Reload();
  ASSERT_TRUE(WaitDone(a.FileID));
}

// The system's file system, except that the first job file flush or open
// after arming waits until the test lets it go. Armed from the start
// unless told otherwise.
class HeldSyncFS final : public fs::FileSystem {
 public:
  explicit HeldSyncFS(bool armed = true) : armed_(armed) {}
  Err Mkdir(const std::string& dir, mode_t mode) override { return fs::Posix().Mkdir(dir, mode); }
  Result<std::pair<std::unique_ptr<fs::WritableFile>, std::string>> CreateTemp(const std::string& dir,
                                                                               std::string_view prefix) override {
    auto f = fs::Posix().CreateTemp(dir, prefix);
    if (!f) return f;
    f->first = std::make_unique<file>(std::move(f->first), *this);
    return f;
  }
  Result<std::unique_ptr<fs::WritableFile>> OpenWritable(const std::string& path) override {
    Hold();
    auto f = fs::Posix().OpenWritable(path);
    if (!f) return f;
    return std::unique_ptr<fs::WritableFile>(std::make_unique<file>(std::move(*f), *this));
  }
  Err Rename(const std::string& from, const std::string& to) override { return fs::Posix().Rename(from, to); }
  Err Remove(const std::string& path) override { return fs::Posix().Remove(path); }
  Err SyncDir(const std::string& dir) override { return fs::Posix().SyncDir(dir); }

  void Arm() {
    std::lock_guard lk(mu_);
    armed_ = true;
  }
  bool WaitHeld() {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, 120s, [&] { return held_; });
  }
  void Release() {
    std::lock_guard lk(mu_);
    released_ = true;
    cv_.notify_all();
  }

 private:
  class file final : public fs::WritableFile {
   public:
    file(std::unique_ptr<fs::WritableFile> f, HeldSyncFS& fsys) : f_(std::move(f)), fsys_(fsys) {}
    Err WriteAt(std::string_view data, int64_t offset) override { return f_->WriteAt(data, offset); }
    Err Truncate(int64_t size) override { return f_->Truncate(size); }
    Err Sync() override {
      fsys_.Hold();
      return f_->Sync();
    }
    Err Close() override { return f_->Close(); }

   private:
    std::unique_ptr<fs::WritableFile> f_;
    HeldSyncFS& fsys_;
  };

  // The first caller after arming waits for Release; everyone else passes.
  void Hold() {
    std::unique_lock lk(mu_);
    if (!armed_ || held_) return;
    held_ = true;
    cv_.notify_all();
    cv_.wait(lk, [&] { return released_; });
  }

  std::mutex mu_;
  std::condition_variable cv_;
  bool armed_;                            // guarded by mu_
  bool held_ = false, released_ = false;  // guarded by mu_
};

// Runs `op` on a thread of its own until the file system holds it, then
// `checks` on another: what went wrong, or nothing when `checks` returned
// within a minute while `op` was held (the queue's lock held across the
// flush would keep them from returning until it is let go). The hold is
// let go and `op` has returned either way.
std::string AnswersWhileHeld(HeldSyncFS& fsys, const std::function<void()>& op, const std::function<void()>& checks) {
  std::thread t(op);
  if (!fsys.WaitHeld()) {
    fsys.Release();
    t.join();
    return "it never reached the file system";
  }
  auto answer = std::async(std::launch::async, checks);
  const bool ready = answer.wait_for(60s) == std::future_status::ready;
  fsys.Release();
  answer.wait();
  t.join();
  return ready ? "" : "the queue did not answer while it was held";
}

// Pausing every job writes one record per job file; their flushes happen
// with the queue's lock released, so the queue answers while they wait.
TEST_F(ManagerTest, PauseAllFlushesItsRecordsWithoutHoldingTheQueue) {
  auto fsys = std::make_shared<HeldSyncFS>(false);
  NewManagerOn(fsys);
  Gate gate;  // never opened: no run gets past its source
  HoldAtOpen(gate);
  std::vector<Header> hs;
  for (int i = 0; i < 50; ++i) hs.push_back(LocalHeader(dev_->URL(), box_, WriteFile("f" + std::to_string(i), 10)));
  for (const auto& r : m_->AddAll(hs)) ASSERT_OK(r);

  fsys->Arm();
  const std::string fault = AnswersWhileHeld(*fsys, [&] { m_->PauseAll(); }, [&] {
    EXPECT_EQ(m_->Len(), 50);
    EXPECT_EQ(m_->Jobs().size(), 50u);
    EXPECT_EQ(m_->Job(hs[49].FileID)->State, core::JobState::Paused);
  });
  ASSERT_EQ(fault, "") << "PauseAll flushing a pause record";
  // Once PauseAll returns every record is in its file.
  for (const auto& h : hs) {
    auto rec = JobFileOf(h.FileID);
    ASSERT_OK(rec);
    EXPECT_EQ(rec->State, SavedState::Paused) << h.FileID;
  }
}

// Load opens every job file again (and cuts off a torn last line) without
// the queue's lock.
TEST_F(ManagerTest, LoadOpensItsJobFilesWithoutHoldingTheQueue) {
  Gate gate;
  HoldAtOpen(gate);
  std::vector<Header> hs;
  for (int i = 0; i < 3; ++i) {
    hs.push_back(LocalHeader(dev_->URL(), box_, WriteFile("f" + std::to_string(i), 10)));
    ASSERT_OK(createJobFile(dir_ / "queue", hs.back()));
  }
  auto fsys = std::make_shared<HeldSyncFS>();
  NewManagerOn(fsys);
  Result<int64_t> loaded = Fail(Err::New("not yet"));
  const std::string fault = AnswersWhileHeld(*fsys, [&] { loaded = m_->Load(dev_->URL(), kAccount); }, [&] {
    EXPECT_EQ(m_->Len(), 0);
    // Being restored, so not to be added twice.
    EXPECT_THAT(ErrOf(m_->Add(hs[0])), IsErr(ErrJobExists));
  });
  ASSERT_EQ(fault, "") << "Load opening a job file";
  ASSERT_OK(loaded);
  EXPECT_EQ(*loaded, 3);
  EXPECT_EQ(m_->Len(), 3);
  gate.OpenAll();
  for (const auto& h : hs) ASSERT_TRUE(WaitDone(h.FileID));
}

// Making a job file costs two flushes; the queue goes on meanwhile, and a
// close that comes while one is being made leaves no job behind.
TEST_F(ManagerTest, AddMakesItsJobFileWithoutHoldingTheQueue) {
  auto fsys = std::make_shared<HeldSyncFS>();
  NewManagerOn(fsys);
  Header a = LocalHeader(dev_->URL(), box_, WriteFile("a", 10));
  Result<core::Job> added = Fail(Err::New("not yet"));
  std::thread adder([&] { added = m_->Add(a); });
  if (!fsys->WaitHeld()) {
    fsys->Release();
    adder.join();
    FAIL() << "Add never flushed its job file";
  }

  // Were the queue's lock held across the flush, these would not return.
  EXPECT_EQ(m_->Len(), 0);
  EXPECT_THAT(ErrOf(m_->Add(a)), IsErr(ErrJobExists));
  EXPECT_OK(m_->Load(dev_->URL(), kAccount));

  std::thread closer([&] { m_->Close(Background()); });
  while (!Is(ErrOf(m_->Load(dev_->URL(), kAccount)), ErrClosed)) std::this_thread::yield();
  fsys->Release();
  adder.join();
  closer.join();
  EXPECT_THAT(ErrOf(added), IsErr(ErrClosed));
  EXPECT_FALSE(fs::ReadFile(jobPath(dir_ / "queue", a.FileID))) << "a job the caller was told failed came back";
  EXPECT_EQ(m_->Len(), 0);
}

TEST_F(ManagerTest, RestoredFailedJobsShowTheirMessage) {
  struct Case {
    std::string code, message;
    bool retryable;
  };
  const Case cases[] = {
      {"key_unreadable", "Er ging iets mis bij het uploaden.", false},
      {"source_unreadable", "Het bestand kan niet worden gelezen.", true},
      {"tenant_blocked",
       "Je organisatie is door de aanbieder geblokkeerd. Er kan nu niets worden geüpload. Neem contact op met Korvane.",
       false},
  };
  std::vector<std::string> ids;
  for (const auto& c : cases) {
    Header h = LocalHeader(dev_->URL(), box_, WriteFile(c.code, 10));
    auto f = createJobFile(dir_ / "queue", h);
    ASSERT_OK(f);
    ASSERT_OK((*f)->append(Record{.State = "failed", .Code = c.code}));
    ids.push_back(h.FileID);
  }
  auto n = m_->Load(dev_->URL(), kAccount);
  ASSERT_OK(n);
  EXPECT_EQ(*n, 0);  // failed jobs are not counted as queued
  for (size_t i = 0; i < std::size(cases); ++i) {
    auto j = JobNow(ids[i]);
    ASSERT_TRUE(j && j->Error);
    EXPECT_EQ(j->State, core::JobState::Failed);
    EXPECT_EQ(*j->Error, (core::Error{cases[i].code, cases[i].message, cases[i].retryable}));
  }
}

TEST_F(ManagerTest, UnreadableJobFilesAreSkippedWithAWarning) {
  ASSERT_OK(fs::MkdirAll(dir_ / "queue"));
  const std::string name = *NewUUID() + ".job";
  ASSERT_OK(fs::WriteFileAtomic(dir_ / "queue", ".x-", name, "geen kopregel\n", "w", "p"));
  auto n = m_->Load(dev_->URL(), kAccount);
  ASSERT_OK(n);
  EXPECT_EQ(*n, 0);
  EXPECT_TRUE(logs_->Has("onleesbaar jobbestand overgeslagen"));
  EXPECT_OK(fs::ReadFile(dir_ / "queue/" + name)) << "an unreadable file was touched";
}

// A clock the test moves.
struct FakeClock {
  std::mutex mu;
  Time now = Time::FromUnix(1'700'000'000);
  Time Get() {
    std::lock_guard lk(mu);
    return now;
  }
  void Advance(Duration d) {
    std::lock_guard lk(mu);
    now = now.Add(d);
  }
};

TEST_F(ManagerTest, TotalsAndRate) {
  FakeClock clock;
  Config c = BaseConfig();
  c.Now = [&] { return clock.Get(); };
  NewManager(c);
  EXPECT_EQ(m_->Totals(), core::Totals{});  // sets the start of the rate window

  // A job held before it starts keeps one active; another one completes.
  Gate gate;
  Header held = LocalHeader(dev_->URL(), box_, WriteFile("held", 10));
  Header done = LocalHeader(dev_->URL(), box_, WriteFile("done", 2 * kChunkBytes));
  {
    std::lock_guard lk(host_.mu);
    host_.openHook = [&gate, id = held.FileID](const Context& ctx, const Header& h) -> Err {
      return h.FileID == id ? gate.Arrive(ctx, h.FileID) : Err();
    };
  }
  ASSERT_OK(m_->Add(held));
  ASSERT_TRUE(gate.WaitArrived(1));
  ASSERT_OK(m_->Add(done));
  ASSERT_TRUE(WaitDone(done.FileID));

  clock.Advance(2s);
  core::Totals t = m_->Totals();
  EXPECT_EQ(t.Active, 1);
  EXPECT_EQ(t.TotalBytes, 10);
  EXPECT_EQ(t.BytesPerSecond, 2 * kChunkBytes / 2);
  // Nothing confirmed for ten seconds: the first new rate is 0.
  clock.Advance(11s);
  EXPECT_EQ(m_->Totals().BytesPerSecond, 0);

  // No active job: 0 bytes per second, whatever went before. Failed jobs'
  // bytes do not count.
  m_->Pause(held.FileID);
  t = m_->Totals();
  EXPECT_EQ(t.Active, 0);
  EXPECT_EQ(t.Paused, 1);
  EXPECT_EQ(t.BytesPerSecond, 0);
  gate.OpenAll();

  // With the clock standing still, progress within a job is not reported,
  // only its state changes; and a totals event still goes out.
  ASSERT_TRUE(Eventually([&] {
    for (const auto& ev : events_.All()) {
      if (auto* tt = std::get_if<core::Totals>(&ev.Data); tt && tt->Paused == 1 && tt->Active == 0) return true;
    }
    return false;
  }));
  const auto jobs = events_.JobsOf(done.FileID);
  for (size_t i = 1; i < jobs.size(); ++i) EXPECT_NE(jobs[i].State, jobs[i - 1].State) << "unforced job event";
}

TEST_F(ManagerTest, NewNeedsItsCollaborators) {
  Config c = BaseConfig();
  c.Host = nullptr;
  EXPECT_THAT(ErrOf(Manager::New(c)), IsErr(ErrNoConfig));
  c = BaseConfig();
  c.Dir.clear();
  EXPECT_THAT(ErrOf(Manager::New(c)), IsErr(ErrNoConfig));
}

}  // namespace
}  // namespace zelvo::queue::testing
