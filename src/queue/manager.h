// The upload queue: every upload job of the signed-in account, persisted in
// job files, run at most three at a time, paused, resumed, woken and
// removed on request, with an event for every change and running totals.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "api/client.h"
#include "api/records.h"
#include "base/context.h"
#include "base/errors.h"
#include "base/filesystem.h"
#include "base/log.h"
#include "base/sync.h"
#include "base/time.h"
#include "core/records.h"
#include "kistcrypto/kistcrypto.h"
#include "queue/jobfile.h"
#include "queue/retry.h"
#include "queue/source.h"

namespace zelvo::queue {

extern const Err ErrClosed;     // "queue: gesloten"
extern const Err ErrJobExists;  // "queue: deze job bestaat al"
// What a run returns once its host has replaced the job by a new one under
// a new file id: "queue: opnieuw begonnen onder een nieuw fileId".
extern const Err ErrRestarted;
extern const Err ErrNoConfig;   // "queue: configuratie onvolledig"

// What the queue asks of the program around it (the engine).
class Host {
 public:
  virtual ~Host() = default;
  // The 32-byte key of a box; the queue wipes it once the file key is
  // derived. ErrBoxGone when the box no longer exists or is not open.
  virtual Result<kistcrypto::BoxKey> BoxKey(const Context& ctx, std::string_view boxID) = 0;
  // The job's source, open.
  virtual Result<std::unique_ptr<Source>> OpenSource(const Context& ctx, const queue::Header& h) = 0;
  // Replaces the job by a new one for the same source under a new file id
  // and removes this one: the job file cannot prove what was sent.
  virtual Err Restart(const Context& ctx, const queue::Header& h) = 0;
};

// The five upload operations of the service client.
class Uploader {
 public:
  virtual ~Uploader() = default;
  virtual Result<api::Ticket> RegisterFile(const Context& ctx, std::string_view boxID, std::string_view fileID,
                                           int64_t chunks, int64_t cipherSize) = 0;
  virtual Result<api::PartURLs> PartURLs(const Context& ctx, std::string_view boxID, std::string_view fileID,
                                         std::span<const int64_t> parts) = 0;
  virtual Err PutBlock(const Context& ctx, std::string_view urlTemplate, int64_t index,
                       std::span<const uint8_t> sealed) = 0;
  virtual Err PutPart(const Context& ctx, std::string_view partURL,
                      std::span<const std::span<const uint8_t>> sealed) = 0;
  virtual Err CompleteFile(const Context& ctx, std::string_view boxID, std::string_view fileID) = 0;
};

// An Uploader that forwards every call to a service client.
std::unique_ptr<Uploader> ClientUploader(std::shared_ptr<api::Client> client);

// Zero or empty fields take the default named.
struct Config {
  std::string Dir;                // the queue directory; required
  fs::FileSystem* FS = nullptr;   // what job files are written through; the system's own
  Uploader* API = nullptr;        // required; must outlive the manager
  queue::Host* Host = nullptr;    // required; must outlive the manager
  std::function<void(const core::Event&)> Emit;            // events are dropped
  std::function<void(const queue::Header&, bool done)> Gone;      // not called
  log::Logger Logger;                                      // standard error at level information
  std::function<Time()> Now;                               // the system clock
  Duration Backoff{};                                      // 500 ms
  Duration MaxBackoff{};                                   // 30 s
  Duration RetryInterval{};                                // 30 s
  std::function<void(std::string_view fileID, int64_t index)> BlockConfirmed;  // not called
};

struct job;
class slotPool;

// All operations are safe from any thread. The event sink and Gone are
// called without any lock of the manager held, events in the order of the
// changes they report; the sink must return quickly.
class Manager {
 public:
  // Applies the defaults, allocates the three 4 MiB slots and starts the
  // retry loop. ErrNoConfig without a directory, uploader or host.
  static Result<std::unique_ptr<Manager>> New(Config cfg);
  // Closes and waits for every thread of the manager.
  ~Manager();
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // Creates the job file and a queued job (version set to 1, fingerprints
  // taken from the chunks' tags).
  Result<core::Job> Add(queue::Header h);
  // Add for many jobs at once, one result per header in order. Their job
  // files share folder flushes (one per group of 64); each job is in the
  // queue, and may start, only once its file is durable.
  std::vector<Result<core::Job>> AddAll(std::vector<queue::Header> hs);
  // Restores the jobs of that server and account from the queue
  // directory; the number restored as queued.
  Result<int64_t> Load(std::string_view server, std::string_view account);
  // Forgets every job, keeping its file; waits for the cancelled runs.
  void Unload();
  // Stops everything: cancels every run and waits for them (or until ctx
  // ends), then closes the job files. Only the first call has effect.
  void Close(const Context& ctx);

  bool Pause(std::string_view fileID);
  bool Resume(std::string_view fileID);
  void PauseAll();
  void ResumeAll();
  // Wakes the waiting jobs whose reason is given, or all of them for none.
  void Kick(const std::vector<std::string>& reasons = {});
  // Before the machine sleeps (true): running uploads stop and wait for the
  // network, and nothing starts; after it woke (false) they go on. Not the
  // user's pause: nothing is recorded in the job files.
  void Suspend(bool sleeping);
  // Deletes the job and its file.
  bool Remove(std::string_view fileID);

  std::optional<queue::Header> Header(std::string_view fileID) const;
  std::optional<core::Job> Job(std::string_view fileID) const;
  std::vector<core::Job> Jobs() const;  // in queue order
  std::vector<std::string> BoxJobs(std::string_view boxID) const;  // sorted ascending
  // Whether the box has a job, without a pass over all jobs: asked each
  // time a job ends, where a pass made n jobs cost n².
  bool HasBoxJobs(std::string_view boxID) const;
  int64_t Len() const;
  core::Totals Totals();

 private:
  explicit Manager(Config cfg);

  using jobPtr = std::shared_ptr<job>;

  // --- manager.cc: scheduling, states, events
  std::vector<jobPtr> sortedLocked() const REQUIRES(mu_);
  void scheduleLocked() REQUIRES(mu_);
  void startLocked(const jobPtr& j) REQUIRES(mu_);
  void pauseLocked(const jobPtr& j) REQUIRES(mu_);
  void resumeLocked(const jobPtr& j) REQUIRES(mu_);
  // Pause or Resume of one job: `step` (one of the two above) under the
  // lock, the job files and events after it. False for an unknown job.
  bool stepJob(std::string_view fileID, void (Manager::*step)(const jobPtr&)) EXCLUDES(mu_);
  // Takes the job out and deletes its file; the caller then calls
  // flushRemovals without mu_.
  void removeLocked(const jobPtr& j, bool done) REQUIRES(mu_);
  // jobs_, perBox_ and order_ together.
  void insertLocked(const jobPtr& j) REQUIRES(mu_);
  void eraseLocked(const jobPtr& j) REQUIRES(mu_);
  // A job's running flag and running_ together.
  void setRunningLocked(job& j, bool running) REQUIRES(mu_);
  // Makes every removal so far durable. One flush of the queue directory
  // covers all removals made before it began, so removals that end
  // together share it, and no flush happens with mu_ held.
  void flushRemovals(std::string_view fileID) EXCLUDES(mu_);
  // Queues a state record of the job; writeRecords, called once mu_ is
  // released, appends and flushes it. A record flush under mu_ would stop
  // every caller and every running upload for as long as the disk takes,
  // once per job when all are paused.
  void record(const jobPtr& j, Record rec) REQUIRES(mu_);
  // The job's confirmed bytes for its next state record, when the job file
  // does not hold them yet; counted as held from then on.
  std::optional<int64_t> confirmedToRecordLocked(const jobPtr& j) REQUIRES(mu_);
  // Records the confirmed bytes of every job that is neither paused nor
  // failed (its saved state is "queued"), for a queue about to let go of
  // its jobs; writeRecords writes them.
  void recordConfirmedLocked(const std::vector<jobPtr>& jobs) REQUIRES(mu_);
  // Appends every queued record to its job file, in the order they were
  // queued; returns once those queued before the call are durable.
  void writeRecords() EXCLUDES(mu_);
  core::Job view(const job& j) const REQUIRES(mu_);
  void emitLocked(core::EventData data) REQUIRES(mu_);
  void emitJobLocked(const jobPtr& j, bool forced) REQUIRES(mu_);
  void emitHeldJobsLocked() REQUIRES(mu_);  // the job events the rate limit held back
  void totalsSoonLocked() REQUIRES(mu_);
  core::Totals totalsLocked() REQUIRES(mu_);
  void deliver() EXCLUDES(mu_);
  void retryLoop() EXCLUDES(mu_);
  // Under mu_: only if `gen` is current, sets the state (clearing wait and
  // error) and the sent bytes unless -1. Whether the generation was current.
  bool setState(const jobPtr& j, uint64_t gen, core::JobState state, int64_t sentBytes) EXCLUDES(mu_);

  // --- settle.cc
  void settle(const jobPtr& j, uint64_t gen, const Err& err, const Context& runCtx) EXCLUDES(mu_);

  // --- pipeline.cc: one run of one job
  Err upload(const Context& ctx, const jobPtr& j, uint64_t gen);
  struct run;
  struct holdings;
  // The steps of a run, in order: the file key; the source, still what was
  // added; what the service holds; a new start when the job file cannot
  // vouch for it; after a restart, the chunks sent before checked against
  // the source; then the missing chunks sent and the file completed.
  Result<kistcrypto::Key> fileKey(const Context& ctx, const queue::Header& h);
  Result<std::unique_ptr<Source>> openUnchanged(const Context& ctx, const queue::Header& h);
  Result<holdings> held(const Context& ctx, job& j);
  Err startOverIfUnvouched(const Context& ctx, const jobPtr& j, const std::set<int64_t>& uploaded) EXCLUDES(mu_);
  Err verifyResumed(const run& r, const std::set<int64_t>& uploaded) EXCLUDES(mu_);
  Err sendAndComplete(const run& r, holdings hs);
  // The chunks (blocks) or parts still to send; a part that goes again
  // leaves `uploaded` with all its chunks.
  static std::vector<int64_t> missingWork(const run& r, const holdings& hs, std::set<int64_t>& uploaded);
  Err blocks(const run& r, const std::vector<int64_t>& indexes, bool verify);
  Err parts(const run& r, const std::vector<int64_t>& partNums, int64_t perPart);
  // Reads chunk `index` into `buf`, seals it there and checks or records
  // its fingerprint: the sealed length, or 0 in verify mode.
  Result<size_t> seal(const run& r, int64_t index, bool verify, uint8_t* buf);
  void confirmed(const run& r, const std::vector<int64_t>& indexes);

  // --- transfer.cc: tickets, part URLs and the storage puts
  Result<api::Ticket> ticketFor(const Context& ctx, job& j, bool refresh);
  Result<api::Ticket> ticketLocked(const Context& ctx, job& j, bool refresh);  // with j.ticketMu held
  // The URL to put a part to, or nullopt when the service holds it.
  Result<std::optional<std::string>> partURLFor(const Context& ctx, job& j, int64_t part);
  void forgetTicket(job& j);
  void dropTicket(job& j, std::string_view tmpl);
  void dropPartURL(job& j, int64_t part, std::string_view url);
  Err put(const Context& ctx, job& j, int64_t index, std::span<const uint8_t> sealed);
  Err putPart(const Context& ctx, job& j, int64_t part, std::span<const std::span<const uint8_t>> sealed);

  Config cfg_;
  retryTiming timing_;
  Context ctx_;        // every run's context derives from it
  CancelFunc cancel_;  // ends ctx_
  WaitGroup wg_;       // the retry loop, the running workers and the job files being made
  std::unique_ptr<slotPool> slots_;  // the chunk buffers, the three slots and their gathering tokens

  mutable Mutex mu_;
  std::map<std::string, jobPtr, std::less<>> jobs_ GUARDED_BY(mu_);
  std::map<std::string, int64_t, std::less<>> perBox_ GUARDED_BY(mu_);  // jobs_ counted by box id
  // jobs_ in queue order (added, then id), and how many of them run:
  // scheduling, at every change, looks at the front of the queue where the
  // next jobs are, instead of at every job.
  struct queueOrder {
    bool operator()(const jobPtr& a, const jobPtr& b) const;
  };
  std::set<jobPtr, queueOrder> order_ GUARDED_BY(mu_);
  int running_ GUARDED_BY(mu_) = 0;
  std::set<std::string, std::less<>> adding_ GUARDED_BY(mu_);  // ids whose job file Add or Load is making or opening
  bool closed_ GUARDED_BY(mu_) = false;
  bool suspended_ GUARDED_BY(mu_) = false;  // the machine is going to sleep
  std::string server_ GUARDED_BY(mu_), account_ GUARDED_BY(mu_);
  uint64_t kicks_ GUARDED_BY(mu_) = 0;
  Time totalsAt_ GUARDED_BY(mu_);
  bool totalsPending_ GUARDED_BY(mu_) = false;
  Time rateAt_ GUARDED_BY(mu_);
  int64_t rateBytes_ GUARDED_BY(mu_) = 0;
  int64_t rate_ GUARDED_BY(mu_) = 0;
  Clock::time_point totalsDue_ GUARDED_BY(mu_);  // when the pending totals go out
  bool jobsHeld_ GUARDED_BY(mu_) = false;        // some job has emitHeld
  Clock::time_point jobsDue_ GUARDED_BY(mu_);    // when the held job events go out
  bool timerWake_ GUARDED_BY(mu_) = false;
  std::condition_variable_any timerCv_;  // wakes the retry loop for a totals or held job event

  struct pendingRecord {
    jobPtr j;
    Record rec;
  };
  std::vector<pendingRecord> records_ GUARDED_BY(mu_);  // state records still to be written
  // One writer of the queued records at a time, so each job file gets them
  // in the order they were queued. Taken before mu_, never under it.
  Mutex recordMu_;

  std::atomic<uint64_t> removed_{0};  // job files deleted, counted under mu_
  Mutex flushMu_;                     // serialises the directory flushes of removals
  uint64_t flushed_ GUARDED_BY(flushMu_) = 0;  // removals known to be durable

  // Events wait here in the order of the changes under mu_, and leave
  // through one deliverer at a time with no lock held.
  Mutex outMu_;
  std::vector<core::Event> outbox_ GUARDED_BY(outMu_);
  bool delivering_ GUARDED_BY(outMu_) = false;
};

}  // namespace zelvo::queue
