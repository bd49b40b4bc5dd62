#include <fmt/format.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "cli/internal.h"

namespace zelvo::cli {

namespace {

// Lives as long as the process: the signal thread may still hold it while
// the program returns from main.
struct interrupts {
  std::mutex mu;
  std::condition_variable cv;
  std::atomic<bool> flag{false};
  CancelFunc cancel;  // guarded by mu
};
interrupts& irq() {
  static auto* s = new interrupts;
  return *s;
}

}  // namespace

void CatchInterrupts(CancelFunc cancel) {
  {
    std::lock_guard lk(irq().mu);
    irq().cancel = std::move(cancel);
  }
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  std::thread([set] {
    for (;;) {
      int sig = 0;
      if (sigwait(&set, &sig) != 0) continue;
      if (irq().flag.exchange(true)) _exit(kInterrupted);
      CancelFunc c;
      {
        std::lock_guard lk(irq().mu);
        c = irq().cancel;
      }
      if (c.s) c();
      std::lock_guard lk(irq().mu);
      irq().cv.notify_all();
    }
  }).detach();
}

bool Interrupted() { return irq().flag.load(); }

struct Tracker::state {
  std::map<std::string, core::Job> jobs;  // last seen of each job
  std::set<std::string> done, removed;
  core::Totals totals;
};

Tracker::Tracker(core::Core& c, const Out& o) : s_(std::make_shared<state>()), c_(c), o_(o) {
  // The events go through the interrupt's lock and condition, so that one
  // wait wakes for either.
  end_ = c.Subscribe([s = s_](const core::Event& ev) {
    std::lock_guard lk(irq().mu);
    if (const auto* j = std::get_if<core::Job>(&ev.Data)) {
      s->jobs[j->ID] = *j;
    } else if (const auto* g = std::get_if<core::JobGone>(&ev.Data)) {
      (g->Done ? s->done : s->removed).insert(g->ID);
    } else if (const auto* t = std::get_if<core::Totals>(&ev.Data)) {
      s->totals = *t;
    }
    irq().cv.notify_all();
  });
}

Tracker::~Tracker() { end_(); }

namespace {

std::string clock(int64_t seconds) {
  if (seconds >= 3600) return fmt::format("{}:{:02}:{:02}", seconds / 3600, seconds / 60 % 60, seconds % 60);
  return fmt::format("{}:{:02}", seconds / 60, seconds % 60);
}

std::string bar(int64_t sent, int64_t total, int64_t rate, bool offline) {
  constexpr int width = 30;
  const double part = total > 0 ? static_cast<double>(sent) / static_cast<double>(total) : 0;
  const int full = static_cast<int>(part * width);
  std::string s = "[" + std::string(full, '#') + std::string(width - full, '-') + "] ";
  s += fmt::format("{:3}%  {} / {}", static_cast<int>(part * 100), HumanBytes(sent), HumanBytes(total));
  if (rate > 0) {
    s += "  " + HumanBytes(rate) + "/s";
    if (total > sent) s += "  nog " + clock((total - sent) / rate);
  }
  if (offline) s += "  wacht op verbinding";
  return s;
}

}  // namespace

WaitResult Tracker::Wait(const std::set<std::string>& ids) {
  // The jobs as they stand, so that the first frame already shows their
  // total; events seen since construction are newer and win.
  auto known = c_.Jobs(Background());
  std::unique_lock lk(irq().mu);
  if (known) {
    for (const auto& j : *known) {
      if (ids.contains(j.ID)) s_->jobs.try_emplace(j.ID, j);
    }
  }
  bool drawn = false;
  auto clear = [&] {
    if (drawn) o_.err << "\r\033[K" << std::flush;
  };
  for (;;) {
    if (irq().flag) {
      clear();
      return {Waited::Interrupted, ""};
    }
    bool all = true;
    for (const auto& id : ids) {
      if (s_->done.contains(id)) continue;
      if (s_->removed.contains(id)) {
        clear();
        return {Waited::Failed, "Een upload is uit de wachtrij gehaald voordat hij klaar was."};
      }
      all = false;
      auto it = s_->jobs.find(id);
      if (it == s_->jobs.end()) continue;
      const core::Job& j = it->second;
      if (j.State == core::job_state::kFailed) {
        clear();
        return {Waited::Failed, j.Name + ": " + (j.Error ? j.Error->Message : std::string("mislukt"))};
      }
      // Waiting for a sign-in or a consent needs the user; waiting to be
      // online resolves itself.
      if (j.State == core::job_state::kWaiting && j.Wait != core::wait_reason::kOffline) {
        clear();
        return {Waited::Stuck, j.Name + ": " + (j.Error ? j.Error->Message : "wacht op " + j.Wait)};
      }
    }
    if (all) {
      clear();
      return {Waited::Done, ""};
    }
    if (o_.errTty) {
      int64_t sent = 0, total = 0;
      bool offline = false;
      for (const auto& id : ids) {
        auto it = s_->jobs.find(id);
        if (it == s_->jobs.end()) continue;
        total += it->second.Size;
        sent += s_->done.contains(id) ? it->second.Size : it->second.SentBytes;
        offline = offline || (!s_->done.contains(id) && it->second.State == core::job_state::kWaiting);
      }
      o_.err << "\r\033[K" << bar(sent, total, s_->totals.BytesPerSecond, offline) << std::flush;
      drawn = true;
      // On a terminal the bar is redrawn now and then, so that the rate and
      // the time left stay current between events.
      irq().cv.wait_for(lk, std::chrono::milliseconds(500));
    } else {
      irq().cv.wait(lk);
    }
  }
}

}  // namespace zelvo::cli
