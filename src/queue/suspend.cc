// The machine going to sleep and waking up: running uploads stop before it
// sleeps, because their connections will not survive it, and go on when it
// woke, without the user having to resume what they never paused.
#include <string>

#include "core/enums.h"
#include "queue/internal.h"
#include "queue/manager.h"

namespace zelvo::queue {

using core::JobState;

void Manager::Suspend(bool sleeping) {
  {
    MutexLock lk(mu_);
    if (closed_ || suspended_ == sleeping) return;
    suspended_ = sleeping;
    if (sleeping) {
      // Waiting for the network is what they will be doing after the
      // wake-up anyway; a waiting state is not recorded, so a program that
      // ends meanwhile finds them queued at its next start.
      for (const auto& j : sortedLocked()) {
        if (!j->running) continue;
        ++j->gen;
        j->cancel();
        setRunningLocked(*j, false);
        j->state = JobState::Waiting;
        j->wait = std::string(core::wait_reason::kOffline);
        j->err.reset();
        emitJobLocked(j, true);
      }
    } else {
      ++kicks_;
      for (const auto& j : sortedLocked()) {
        if (j->state == JobState::Waiting && j->wait == core::wait_reason::kOffline) resumeLocked(j);
      }
      scheduleLocked();
    }
  }
  deliver();
}

}  // namespace zelvo::queue
