// What the outcome of a run does to its job: done and removed, left alone
// after a cancellation, dropped with a notice when its box went away,
// waiting for a kick, or failed with the error the user sees.
#include "core/error.h"
#include "queue/failure.h"
#include "queue/internal.h"
#include "queue/manager.h"

namespace zelvo::queue {

using core::JobState;

void Manager::settle(const jobPtr& j, uint64_t gen, const Err& err, const Context& runCtx) {
  bool gone = false, done = false;
  {
    MutexLock lk(mu_);
    // Paused, removed, unloaded or restarted meanwhile: the run's result
    // belongs to a job that has moved on.
    if (j->gen != gen) return;
    setRunningLocked(*j, false);

    if (!err) {
      j->state = JobState::Done;
      j->wait.clear();
      j->err.reset();
      j->sentBytes = j->h.Size;
      emitJobLocked(j, true);
      removeLocked(j, true);
      cfg_.Logger.Info("upload afgerond", {{"fileId", j->h.FileID}, {"boxId", j->h.BoxID}});
      gone = done = true;
    } else {
      Outcome o = classify(err);
      // A deadline or cancellation of some lower call while the run itself
      // goes on (a host's own time limit, say) must not leave the job in a
      // running state without a worker: it is a passing failure.
      if (o.kind == Outcome::Kind::Cancelled && !runCtx.Done() && !closed_) {
        o = Outcome{Outcome::Kind::Wait, std::string(core::wait_reason::kOffline), {}};
      }
      switch (o.kind) {
        case Outcome::Kind::Cancelled:
          break;
        case Outcome::Kind::Gone:
          removeLocked(j, false);
          emitLocked(goneNotice());
          cfg_.Logger.Info("upload vervallen: pakket niet meer open", {{"fileId", j->h.FileID}, {"boxId", j->h.BoxID}});
          gone = true;
          break;
        case Outcome::Kind::Wait:
          if (kicks_ != j->kickSeen) {
            j->state = JobState::Queued;  // a kick came during the run
            j->wait.clear();
          } else {
            j->state = JobState::Waiting;
            j->wait = o.wait;
          }
          j->err = core::ErrorRecord(err);  // the last problem, when it has a record
          emitJobLocked(j, true);
          cfg_.Logger.Warn("upload wacht", {{"fileId", j->h.FileID}, {"wait", o.wait}, {"err", err}});
          break;
        case Outcome::Kind::Failure: {
          j->state = JobState::Failed;
          j->wait.clear();
          j->err = core::ErrorRecord(o.err);
          const std::string code = j->err ? j->err->Code : std::string(core::code::kInternal);
          record(j, Record{.State = std::string(SavedStateName(SavedState::Failed)),
                           .Code = code,
                           .Confirmed = confirmedToRecordLocked(j)});
          emitJobLocked(j, true);
          cfg_.Logger.Warn("upload mislukt", {{"fileId", j->h.FileID}, {"code", code}});
          break;
        }
      }
    }
    scheduleLocked();
  }
  writeRecords();
  if (gone) flushRemovals(j->h.FileID);
  deliver();
  if (gone && cfg_.Gone) cfg_.Gone(j->h, done);
}

}  // namespace zelvo::queue
