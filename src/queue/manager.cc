// The manager's frame: jobs added, loaded, unloaded, paused, resumed,
// woken and removed; scheduling; events and totals; the retry loop.
#include "queue/manager.h"

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <thread>

#include <unistd.h>

#include "base/files.h"
#include "core/error.h"
#include "queue/failure.h"
#include "queue/internal.h"

namespace zelvo::queue {

using namespace std::chrono_literals;

const Err ErrClosed = Err::New("queue: gesloten");
const Err ErrJobExists = Err::New("queue: deze job bestaat al");
const Err ErrRestarted = Err::New("queue: opnieuw begonnen onder een nieuw fileId");
const Err ErrNoConfig = Err::New("queue: configuratie onvolledig");

namespace {

using core::JobState;

constexpr int kMaxRunning = 3;
// Job files made per folder flush when many are added at once.
constexpr size_t kAddGroup = 64;
constexpr Duration kJobEventEvery = 250ms;
constexpr Duration kTotalsEvery = 500ms;
constexpr Duration kDefaultRetryInterval = 30s;
constexpr int64_t kRateWindowNs = 999'999'999;
constexpr Duration kRateForget = 10s;

bool active(JobState s) {
  return s == JobState::Queued || s == JobState::Uploading || s == JobState::Verifying || s == JobState::Finishing;
}

}  // namespace

Manager::Manager(Config cfg) : cfg_(std::move(cfg)) {
  if (!cfg_.Logger) cfg_.Logger = log::Logger::Stderr();
  if (!cfg_.Now) cfg_.Now = [] { return Time::Now(); };
  if (!cfg_.FS) cfg_.FS = &fs::Posix();
  timing_ = retryTiming{cfg_.Backoff, cfg_.MaxBackoff}.withDefaults();
  cfg_.Backoff = timing_.Backoff;
  cfg_.MaxBackoff = timing_.MaxBackoff;
  if (cfg_.RetryInterval <= Duration::zero()) cfg_.RetryInterval = kDefaultRetryInterval;
  auto [ctx, cancel] = WithCancel(Background());
  ctx_ = ctx;
  cancel_ = cancel;
  slots_ = std::make_unique<slotPool>();
}

Result<std::unique_ptr<Manager>> Manager::New(Config cfg) {
  if (cfg.Dir.empty() || !cfg.API || !cfg.Host) return Fail(ErrNoConfig);
  std::unique_ptr<Manager> m(new Manager(std::move(cfg)));
  m->wg_.Add();
  try {
    std::thread([p = m.get()] {
      p->retryLoop();
      p->wg_.Done();
    }).detach();
  } catch (const std::system_error& e) {
    m->wg_.Done();
    return Fail(Err::New(std::string("queue: draad starten mislukt: ") + e.what()));
  }
  return m;
}

Manager::~Manager() {
  Close(Background());
  wg_.Wait();  // Close may have stopped waiting early; no thread may outlive us
}

// --- order and scheduling

bool Manager::queueOrder::operator()(const jobPtr& a, const jobPtr& b) const {
  if (a->h.AddedAt != b->h.AddedAt) return a->h.AddedAt < b->h.AddedAt;
  return a->h.FileID < b->h.FileID;
}

std::vector<Manager::jobPtr> Manager::sortedLocked() const { return {order_.begin(), order_.end()}; }

void Manager::scheduleLocked() {
  if (closed_ || suspended_) return;
  // This runs at every change of every job. The jobs to start are near the
  // front of the queue (those before them run, wait, failed or were paused),
  // so the walk ends there rather than passing over thousands queued.
  auto it = order_.begin();
  while (running_ < kMaxRunning) {
    while (it != order_.end() && ((*it)->state != JobState::Queued || (*it)->running)) ++it;
    if (it == order_.end()) return;
    const jobPtr next = *it;
    startLocked(next);
    if (!next->running) return;  // no thread to be had; the next change tries again
    ++it;
  }
}

void Manager::startLocked(const jobPtr& j) {
  ++j->gen;
  auto [ctx, cancel] = WithCancel(ctx_);
  std::shared_ptr<doneSignal> prev = j->done;
  auto done = std::make_shared<doneSignal>();
  j->done = done;
  setRunningLocked(*j, true);
  j->cancel = cancel;
  j->kickSeen = kicks_;
  wg_.Add();
  try {
    std::thread([this, j, gen = j->gen, ctx, cancel, prev, done] {
      // Two runs of one job never overlap: the old one may still be
      // finishing after a pause or a kick.
      if (prev) prev->wait();
      Err err = upload(ctx, j, gen);
      settle(j, gen, err, ctx);
      cancel();
      done->fire();
      wg_.Done();
    }).detach();
  } catch (const std::system_error& e) {
    // The job stays queued; the next scheduling tries again.
    setRunningLocked(*j, false);
    cancel();
    done->fire();
    wg_.Done();
    cfg_.Logger.Error("upload niet te starten", {{"fileId", j->h.FileID}, {"err", std::string(e.what())}});
  }
}

// --- operations

Result<core::Job> Manager::Add(queue::Header h) {
  std::vector<queue::Header> one;
  one.push_back(std::move(h));
  return std::move(AddAll(std::move(one)).front());
}

std::vector<Result<core::Job>> Manager::AddAll(std::vector<queue::Header> hs) {
  std::vector<Result<core::Job>> out(hs.size(), Fail(ErrClosed));
  std::vector<bool> reserved(hs.size(), false);
  for (auto& h : hs) {
    h.V = 1;
    // A new job has no fingerprints yet, so it can take the cheap kind.
    h.Fingerprints = std::string(kTagFingerprints);
  }
  {
    MutexLock lk(mu_);
    if (closed_) return out;
    for (size_t k = 0; k < hs.size(); ++k) {
      const std::string& id = hs[k].FileID;
      if (jobs_.contains(id) || adding_.contains(id)) {
        out[k] = Fail(ErrJobExists);
        continue;
      }
      adding_.insert(id);
      reserved[k] = true;
    }
    wg_.Add();  // Close waits for the files being made
  }
  // The job files are made and flushed without mu_: their fsyncs would
  // otherwise hold up every running upload and every caller while files
  // are added. They go in groups, each with one folder flush, so that the
  // first uploads start while later files are still being made.
  for (size_t from = 0; from < hs.size(); from += kAddGroup) {
    const size_t to = std::min(hs.size(), from + kAddGroup);
    std::vector<queue::Header> group;
    std::vector<size_t> at;
    for (size_t k = from; k < to; ++k) {
      if (!reserved[k]) continue;
      group.push_back(hs[k]);
      at.push_back(k);
    }
    bool closed = false;
    {
      MutexLock lk(mu_);
      closed = closed_;
    }
    auto files = closed ? std::vector<Result<std::unique_ptr<jobFile>>>()
                        : createJobFiles(cfg_.Dir, group, *cfg_.FS);
    {
      MutexLock lk(mu_);
      for (size_t g = 0; g < at.size(); ++g) {
        const size_t k = at[g];
        adding_.erase(hs[k].FileID);
        reserved[k] = false;
        if (closed) continue;  // ErrClosed, nothing made
        auto& f = files[g];
        if (!f) {
          out[k] = Fail(f.error());
          continue;
        }
        if (closed_) {
          // The caller is told the job was not made; it must not come back
          // at the next start either.
          Ignore((*f)->close(), "the file is removed next");
          if (Err e = cfg_.FS->Remove(jobPath(cfg_.Dir, hs[k].FileID))) {
            cfg_.Logger.Warn("jobbestand niet te verwijderen", {{"fileId", hs[k].FileID}, {"err", e}});
          }
          continue;
        }
        auto j = std::make_shared<job>();
        j->h = std::move(hs[k]);
        j->file = std::move(*f);
        j->state = JobState::Queued;
        insertLocked(j);
        emitJobLocked(j, true);
        out[k] = view(*j);
      }
      scheduleLocked();
    }
    deliver();
  }
  {
    MutexLock lk(mu_);
    wg_.Done();
  }
  return out;
}

Result<int64_t> Manager::Load(std::string_view server, std::string_view account) {
  auto listing = LoadDir(cfg_.Dir);
  if (!listing) return Fail(listing.error());  // already "wachtrij lezen: ..."
  for (const auto& name : listing->Unreadable) {
    cfg_.Logger.Warn("onleesbaar jobbestand overgeslagen", {{"bestand", name}});
  }
  // The jobs to restore are reserved under mu_, their files opened (read
  // again and cut back to their valid prefix) without it, and the jobs
  // published under it: as with Add, no file operation holds up the queue.
  std::vector<Loaded*> mine;
  {
    MutexLock lk(mu_);
    if (closed_) return Fail(ErrClosed);
    server_ = std::string(server);
    account_ = std::string(account);
    for (auto& l : listing->Jobs) {
      const queue::Header& h = l.Header;
      if (h.Server != server || h.Account != account || jobs_.contains(h.FileID) || adding_.contains(h.FileID)) {
        continue;
      }
      adding_.insert(h.FileID);
      mine.push_back(&l);
    }
    wg_.Add();  // Close waits for the files being opened
  }
  std::vector<Result<std::unique_ptr<jobFile>>> files;
  files.reserve(mine.size());
  for (const Loaded* l : mine) files.push_back(openJobFile(cfg_.Dir, l->Header.FileID, *cfg_.FS));

  int64_t queued = 0;
  {
    MutexLock lk(mu_);
    // Closed, unloaded or switched to another account meanwhile: these
    // jobs are no longer the queue's.
    const bool current = !closed_ && server_ == server && account_ == account;
    for (size_t k = 0; k < mine.size(); ++k) {
      Loaded& l = *mine[k];
      const queue::Header& h = l.Header;
      adding_.erase(h.FileID);
      auto& f = files[k];
      if (!f) {
        cfg_.Logger.Warn("jobbestand niet te openen", {{"fileId", h.FileID}, {"err", f.error()}});
        continue;
      }
      if (!current) {
        Ignore((*f)->close(), "nothing was written to it");
        continue;
      }
      auto j = std::make_shared<job>();
      j->h = h;
      j->file = std::move(*f);
      j->sent = std::move(l.Sent);
      // What the service had confirmed, to show until a run asks it anew.
      j->sentBytes = l.Confirmed;
      j->recordedBytes = l.Confirmed;
      j->resumed = true;
      j->damaged = l.Damaged;
      if (l.State == SavedState::Failed) {
        j->state = JobState::Failed;
        j->err = core::ErrorRecord(failure(l.Code));
      } else if (l.State == SavedState::Paused) {
        j->state = JobState::Paused;
      } else {
        j->state = JobState::Queued;
        ++queued;
      }
      insertLocked(j);
      emitJobLocked(j, true);
    }
    scheduleLocked();
    wg_.Done();
    if (closed_) return Fail(ErrClosed);
  }
  deliver();
  return queued;
}

void Manager::Unload() {
  std::vector<jobPtr> all;
  {
    MutexLock lk(mu_);
    for (const auto& j : sortedLocked()) {
      ++j->gen;
      j->cancel();
      setRunningLocked(*j, false);
      emitLocked(core::JobGone{j->h.FileID, j->h.BoxID, false});
      all.push_back(j);
    }
    jobs_.clear();
    perBox_.clear();
    order_.clear();
    server_.clear();
    account_.clear();
    totalsSoonLocked();
  }
  deliver();
  for (const auto& j : all) {
    if (j->done) j->done->wait();  // only runs of this job wait for it; never under mu_
  }
  {
    MutexLock lk(mu_);
    recordConfirmedLocked(all);
  }
  writeRecords();
  for (const auto& j : all) Ignore(j->file->close(), "every line was synced when written");
}

void Manager::Close(const Context& ctx) {
  {
    MutexLock lk(mu_);
    if (closed_) return;
    closed_ = true;
    totalsPending_ = false;
  }
  cancel_();
  wg_.Wait(ctx);
  {
    MutexLock lk(mu_);
    recordConfirmedLocked(sortedLocked());
  }
  writeRecords();
  MutexLock lk(mu_);
  for (const auto& [id, j] : jobs_) Ignore(j->file->close(), "every line was synced when written");
}

void Manager::pauseLocked(const jobPtr& j) {
  if (j->state == JobState::Paused || j->state == JobState::Failed || j->state == JobState::Done) return;
  ++j->gen;
  j->cancel();
  setRunningLocked(*j, false);
  j->state = JobState::Paused;
  j->wait.clear();
  j->err.reset();
  record(j, Record{.State = std::string(SavedStateName(SavedState::Paused)), .Confirmed = confirmedToRecordLocked(j)});
  emitJobLocked(j, true);
}

void Manager::resumeLocked(const jobPtr& j) {
  if (j->state == JobState::Failed || j->state == JobState::Paused) {
    record(j, Record{.State = std::string(SavedStateName(SavedState::Queued))});
  } else if (j->state != JobState::Waiting) {
    return;
  }
  j->state = JobState::Queued;
  j->wait.clear();
  j->err.reset();
  emitJobLocked(j, true);
}

bool Manager::Pause(std::string_view fileID) { return stepJob(fileID, &Manager::pauseLocked); }
bool Manager::Resume(std::string_view fileID) { return stepJob(fileID, &Manager::resumeLocked); }

bool Manager::stepJob(std::string_view fileID, void (Manager::*step)(const jobPtr&)) {
  {
    MutexLock lk(mu_);
    auto it = jobs_.find(fileID);
    if (it == jobs_.end()) return false;
    (this->*step)(it->second);
    scheduleLocked();
  }
  writeRecords();
  deliver();
  return true;
}

void Manager::PauseAll() {
  {
    MutexLock lk(mu_);
    for (const auto& j : sortedLocked()) pauseLocked(j);
    scheduleLocked();
  }
  writeRecords();
  deliver();
}

void Manager::ResumeAll() {
  {
    MutexLock lk(mu_);
    for (const auto& j : sortedLocked()) {
      if (j->state == JobState::Paused || j->state == JobState::Waiting) resumeLocked(j);
    }
    scheduleLocked();
  }
  writeRecords();
  deliver();
}

void Manager::Kick(const std::vector<std::string>& reasons) {
  {
    MutexLock lk(mu_);
    ++kicks_;
    for (const auto& j : sortedLocked()) {
      if (j->state != JobState::Waiting) continue;
      if (reasons.empty() || std::find(reasons.begin(), reasons.end(), j->wait) != reasons.end()) resumeLocked(j);
    }
    scheduleLocked();
  }
  deliver();
}

void Manager::removeLocked(const jobPtr& j, bool done) {
  ++j->gen;
  j->cancel();
  setRunningLocked(*j, false);
  eraseLocked(j);
  Ignore(j->file->close(), "the file is removed next");
  const std::string path = jobPath(cfg_.Dir, j->h.FileID);
  // The caller flushes the directory once mu_ is released (flushRemovals):
  // a removed job that a power loss brought back would send the file the
  // user took out of the queue.
  Err e = cfg_.FS->Remove(path);
  if (!e || Is(e, fs::ErrNotExist)) {
    removed_.fetch_add(1);
  } else {
    cfg_.Logger.Warn("jobbestand niet te verwijderen", {{"fileId", j->h.FileID}, {"err", e}});
  }
  emitLocked(core::JobGone{j->h.FileID, j->h.BoxID, done});
  totalsSoonLocked();
}

bool Manager::Remove(std::string_view fileID) {
  queue::Header h;
  {
    MutexLock lk(mu_);
    auto it = jobs_.find(fileID);
    if (it == jobs_.end()) return false;
    jobPtr j = it->second;
    h = j->h;
    removeLocked(j, false);
    scheduleLocked();
  }
  flushRemovals(h.FileID);
  deliver();
  if (cfg_.Gone) cfg_.Gone(h, false);
  return true;
}

void Manager::flushRemovals(std::string_view fileID) {
  const uint64_t mine = removed_.load();
  MutexLock lk(flushMu_);
  // A flush that began after this caller's removal has covered it.
  if (flushed_ >= mine) return;
  const uint64_t upTo = removed_.load();
  if (Err e = cfg_.FS->SyncDir(cfg_.Dir)) {
    cfg_.Logger.Warn("jobbestand niet te verwijderen", {{"fileId", std::string(fileID)}, {"err", e}});
    return;
  }
  flushed_ = upTo;
}

void Manager::record(const jobPtr& j, Record rec) { records_.push_back(pendingRecord{j, std::move(rec)}); }

std::optional<int64_t> Manager::confirmedToRecordLocked(const jobPtr& j) {
  // The sent bytes count only what the service confirmed in this run (a
  // put that returned, or the chunks its ticket names), so they can be
  // written as they are. They reach the disk with a state record that is
  // written anyway: no write of its own while chunks go out. Lost in a
  // crash, they only leave the earlier figure in view until the next run.
  if (j->sentBytes <= 0 || j->sentBytes > j->h.Size || j->sentBytes == j->recordedBytes) return std::nullopt;
  j->recordedBytes = j->sentBytes;
  return j->sentBytes;
}

void Manager::recordConfirmedLocked(const std::vector<jobPtr>& jobs) {
  for (const auto& j : jobs) {
    if (j->state == JobState::Paused || j->state == JobState::Failed) continue;
    if (auto n = confirmedToRecordLocked(j)) {
      record(j, Record{.State = std::string(SavedStateName(SavedState::Queued)), .Confirmed = n});
    }
  }
}

void Manager::writeRecords() {
  MutexLock w(recordMu_);
  for (;;) {
    std::vector<pendingRecord> batch;
    {
      MutexLock lk(mu_);
      batch.swap(records_);
    }
    if (batch.empty()) return;
    for (const auto& [j, rec] : batch) {
      // A job removed since the record was queued has no file to keep it.
      if (Err e = j->file->append(rec); e && !Is(e, ErrJobFileClosed)) {
        cfg_.Logger.Warn("jobbestand niet bij te werken", {{"fileId", j->h.FileID}, {"err", e}});
      }
    }
  }
}

bool Manager::setState(const jobPtr& j, uint64_t gen, core::JobState state, int64_t sentBytes) {
  {
    MutexLock lk(mu_);
    if (j->gen != gen) return false;
    const bool changed = j->state != state;
    j->state = state;
    j->wait.clear();
    j->err.reset();
    if (sentBytes != -1) j->sentBytes = sentBytes;
    emitJobLocked(j, changed);
  }
  deliver();
  return true;
}

// --- views

core::Job Manager::view(const job& j) const {
  core::Job v;
  v.ID = j.h.FileID;
  v.BoxID = j.h.BoxID;
  v.Name = j.h.Name;
  v.Size = j.h.Size;
  v.SentBytes = j.sentBytes;
  v.Source = std::string(core::FileSourceName(j.h.Origin));
  v.Path = j.h.Path;
  v.State = j.state;
  v.Wait = j.wait;
  v.Error = j.err;
  v.AddedAt = j.h.AddedAt.UTC();
  return v;
}

std::optional<queue::Header> Manager::Header(std::string_view fileID) const {
  MutexLock lk(mu_);
  auto it = jobs_.find(fileID);
  if (it == jobs_.end()) return std::nullopt;
  return it->second->h;
}

std::optional<core::Job> Manager::Job(std::string_view fileID) const {
  MutexLock lk(mu_);
  auto it = jobs_.find(fileID);
  if (it == jobs_.end()) return std::nullopt;
  return view(*it->second);
}

std::vector<core::Job> Manager::Jobs() const {
  MutexLock lk(mu_);
  std::vector<core::Job> out;
  for (const auto& j : sortedLocked()) out.push_back(view(*j));
  return out;
}

std::vector<std::string> Manager::BoxJobs(std::string_view boxID) const {
  MutexLock lk(mu_);
  std::vector<std::string> out;
  for (const auto& [id, j] : jobs_) {
    if (j->h.BoxID == boxID) out.push_back(id);
  }
  return out;  // the map keeps its keys sorted
}

bool Manager::HasBoxJobs(std::string_view boxID) const {
  MutexLock lk(mu_);
  return perBox_.contains(boxID);
}

void Manager::insertLocked(const jobPtr& j) {
  jobs_[j->h.FileID] = j;
  ++perBox_[j->h.BoxID];
  order_.insert(j);
}

void Manager::eraseLocked(const jobPtr& j) {
  if (jobs_.erase(j->h.FileID) == 0) return;
  order_.erase(j);
  auto it = perBox_.find(j->h.BoxID);
  if (it != perBox_.end() && --it->second == 0) perBox_.erase(it);
}

void Manager::setRunningLocked(job& j, bool running) {
  if (j.running == running) return;
  j.running = running;
  running_ += running ? 1 : -1;
}

int64_t Manager::Len() const {
  MutexLock lk(mu_);
  return static_cast<int64_t>(jobs_.size());
}

core::Totals Manager::Totals() {
  MutexLock lk(mu_);
  return totalsLocked();
}

// --- events

void Manager::emitLocked(core::EventData data) {
  core::Event ev;
  ev.Type = std::string(core::EventTypeOf(data));
  ev.Time = cfg_.Now();
  ev.Data = std::move(data);
  MutexLock lk(outMu_);
  outbox_.push_back(std::move(ev));
}

void Manager::deliver() {
  MutexLock lk(outMu_);
  // Whoever finds events waiting and nobody delivering delivers them all,
  // so they go out in order and the sink never runs under a lock.
  if (delivering_) return;
  delivering_ = true;
  while (!outbox_.empty()) {
    std::vector<core::Event> batch;
    batch.swap(outbox_);
    lk.unlock();
    if (cfg_.Emit) {
      for (const auto& ev : batch) cfg_.Emit(ev);
    }
    lk.lock();
  }
  delivering_ = false;
}

void Manager::emitJobLocked(const jobPtr& j, bool forced) {
  Time now = cfg_.Now();
  if (forced || j->lastEmit.IsZero() || now.Sub(j->lastEmit) >= kJobEventEvery) {
    j->lastEmit = now;
    j->emitHeld = false;
    emitLocked(view(*j));
  } else if (!j->emitHeld) {
    // Held back, not dropped: when a burst of progress ends (the last
    // confirmation before a stall, say) its final state must still reach
    // the page, or the row shows an old figure for as long as nothing moves.
    j->emitHeld = true;
    if (!jobsHeld_ && !closed_) {
      jobsHeld_ = true;
      jobsDue_ = Clock::now() + kJobEventEvery;
      timerWake_ = true;
      timerCv_.notify_all();
    }
  }
  totalsSoonLocked();
}

void Manager::emitHeldJobsLocked() {
  jobsHeld_ = false;
  if (closed_) return;
  const Time now = cfg_.Now();
  for (auto& [id, j] : jobs_) {
    if (!j->emitHeld) continue;
    j->emitHeld = false;
    j->lastEmit = now;
    emitLocked(view(*j));
  }
}

void Manager::totalsSoonLocked() {
  if (totalsPending_ || closed_) return;
  totalsPending_ = true;
  // Kept on the steady clock, so that the event goes out even if the
  // configured clock stands still.
  Duration wait = Duration::zero();
  if (!totalsAt_.IsZero()) wait = std::clamp(totalsAt_.Add(kTotalsEvery).Sub(cfg_.Now()), Duration::zero(), kTotalsEvery);
  totalsDue_ = Clock::now() + wait;
  timerWake_ = true;
  timerCv_.notify_all();
}

core::Totals Manager::totalsLocked() {
  core::Totals t;
  for (const auto& [id, j] : jobs_) {
    if (active(j->state)) ++t.Active;
    if (j->state == JobState::Waiting) ++t.Waiting;
    if (j->state == JobState::Paused) ++t.Paused;
    if (j->state == JobState::Failed) {
      ++t.Failed;
      continue;  // a failed job's bytes are not on their way
    }
    t.SentBytes += j->sentBytes;
    t.TotalBytes += j->h.Size;
  }
  Time now = cfg_.Now();
  const int64_t elapsed = rateAt_.IsZero() ? 0 : now.Sub(rateAt_).count();
  if (rateAt_.IsZero() || elapsed > kRateWindowNs) {
    if (!rateAt_.IsZero() && elapsed < kRateForget.count()) {
      rate_ = static_cast<int64_t>(static_cast<__int128>(rateBytes_) * 1'000'000'000 / elapsed);
    } else {
      rate_ = 0;
    }
    rateAt_ = now;
    rateBytes_ = 0;
  }
  t.BytesPerSecond = t.Active > 0 ? rate_ : 0;
  return t;
}

void Manager::retryLoop() {
  MutexLock lk(mu_);
  Clock::time_point nextKick = Clock::now() + cfg_.RetryInterval;
  while (!ctx_.Done()) {
    const Clock::time_point now = Clock::now();
    if (now >= nextKick) {
      nextKick = now + cfg_.RetryInterval;
      lk.unlock();
      Kick({std::string(core::wait_reason::kOffline)});
      lk.lock();
      continue;
    }
    if (totalsPending_ && now >= totalsDue_) {
      totalsPending_ = false;
      if (!closed_) {
        totalsAt_ = cfg_.Now();
        emitLocked(totalsLocked());
      }
      lk.unlock();
      deliver();
      lk.lock();
      continue;
    }
    if (jobsHeld_ && now >= jobsDue_) {
      emitHeldJobsLocked();
      lk.unlock();
      deliver();
      lk.lock();
      continue;
    }
    Clock::time_point until = totalsPending_ ? std::min(nextKick, totalsDue_) : nextKick;
    if (jobsHeld_) until = std::min(until, jobsDue_);
    timerWake_ = false;
    ctx_.WaitUntil(timerCv_, lk, until, [this]() REQUIRES(mu_) { return timerWake_; });
  }
}

}  // namespace zelvo::queue
