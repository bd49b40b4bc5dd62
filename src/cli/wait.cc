#include <fmt/format.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <set>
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
  // The jobs an event told of since Wait last looked: it looks at those
  // only, so that a send of n files costs n looks, not n at every event.
  std::vector<std::string> touched;
};

Tracker::Tracker(core::Core& c, const Out& o) : s_(std::make_shared<state>()), c_(c), o_(o) {
  // The events go through the interrupt's lock and condition, so that one
  // wait wakes for either.
  end_ = c.Subscribe([s = s_](const core::Event& ev) {
    std::lock_guard lk(irq().mu);
    if (const auto* j = std::get_if<core::Job>(&ev.Data)) {
      s->jobs[j->ID] = *j;
      s->touched.push_back(j->ID);
    } else if (const auto* g = std::get_if<core::JobGone>(&ev.Data)) {
      (g->Done ? s->done : s->removed).insert(g->ID);
      s->touched.push_back(g->ID);
    } else if (const auto* t = std::get_if<core::Totals>(&ev.Data)) {
      s->totals = *t;
    }
    irq().cv.notify_all();
  });
}

Tracker::~Tracker() { end_(); }

namespace {

std::string bar(int64_t sent, int64_t total, int64_t rate, bool offline) {
  constexpr int width = 30;
  const double part = total > 0 ? static_cast<double>(sent) / static_cast<double>(total) : 0;
  const int full = static_cast<int>(part * width);
  std::string s = "[" + std::string(full, '#') + std::string(width - full, '-') + "] ";
  // The window's words for the same figures.
  s += fmt::format("{:3}%  ", static_cast<int>(part * 100)) + ProgressText(sent, total, rate);
  if (offline) s += " · " + WaitLabel(core::wait_reason::kOffline);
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
  // What the bar shows, kept up to date job by job: each job's part of the
  // bytes sent and of the total, and the jobs waiting to be online.
  std::set<std::string> pending(ids.begin(), ids.end());  // not yet done
  std::map<std::string, std::pair<int64_t, int64_t>> part;  // sent, total
  std::set<std::string> offline;
  int64_t sent = 0, total = 0;
  // Looks at one job again: a result when the wait ends with it.
  auto look = [&](const std::string& id) -> std::optional<WaitResult> {
    if (!pending.contains(id)) return std::nullopt;
    auto it = s_->jobs.find(id);
    std::pair<int64_t, int64_t> now{0, 0};
    const bool done = s_->done.contains(id);
    if (it != s_->jobs.end()) now = {done ? it->second.Size : it->second.SentBytes, it->second.Size};
    auto& was = part[id];
    sent += now.first - was.first;
    total += now.second - was.second;
    was = now;
    offline.erase(id);
    if (done) {
      pending.erase(id);
      return std::nullopt;
    }
    if (s_->removed.contains(id)) {
      return WaitResult{Waited::Failed, "Een upload is uit de wachtrij gehaald voordat hij klaar was."};
    }
    if (it == s_->jobs.end()) return std::nullopt;
    const core::Job& j = it->second;
    if (j.State == core::JobState::Failed) {
      return WaitResult{Waited::Failed, j.Name + ": " + (j.Error ? j.Error->Message : std::string("mislukt"))};
    }
    if (j.State == core::JobState::Waiting) {
      // Waiting for a sign-in or a consent needs the user; waiting to be
      // online resolves itself.
      if (j.Wait != core::wait_reason::kOffline) {
        return WaitResult{Waited::Stuck, j.Name + ": " + (j.Error ? j.Error->Message : "wacht op " + j.Wait)};
      }
      offline.insert(id);
    }
    return std::nullopt;
  };
  s_->touched.clear();  // everything is looked at once now
  for (const auto& id : ids) {
    if (auto r = look(id)) {
      clear();
      return *r;
    }
  }
  for (;;) {
    if (irq().flag) {
      clear();
      return {Waited::Interrupted, ""};
    }
    std::vector<std::string> touched;
    touched.swap(s_->touched);
    for (const auto& id : touched) {
      if (auto r = look(id)) {
        clear();
        return *r;
      }
    }
    if (pending.empty()) {
      clear();
      return {Waited::Done, ""};
    }
    if (o_.errTty) {
      o_.err << "\r\033[K" << bar(sent, total, s_->totals.BytesPerSecond, !offline.empty()) << std::flush;
      drawn = true;
      // On a terminal the bar is redrawn now and then, so that the rate and
      // the time left stay current between events.
      irq().cv.wait_for(lk, std::chrono::milliseconds(500));
    } else if (s_->touched.empty()) {
      irq().cv.wait(lk);
    }
  }
}

}  // namespace zelvo::cli
