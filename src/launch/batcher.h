// The launch batcher: gathers paths from launches that follow each other
// closely (the file manager starts the program once per file) into one list
// without repeats, so that a burst becomes a single offer.
//
// Thread contract: Add, fire and Stop are safe from any thread at once.
// Flush is called without the batcher's lock held, either on the batcher's
// own timer thread (a window after the last addition) or on the thread of
// the Add that brought the batch to kFlushAt paths; two flushes of
// different batches may therefore run at the same time. Stop (and the
// destructor) must not be called from inside Flush.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"

namespace zelvo::launch {

class Batcher {
 public:
  using FlushFunc = std::function<void(std::vector<std::string> paths)>;

  // A batch is handed on at once when it holds this many paths.
  static constexpr size_t kFlushAt = 1000;

  // `window`: how long after the last addition the batch goes out.
  Batcher(Duration window, FlushFunc flush);
  // Stops the timer thread; a batch still gathering is dropped.
  ~Batcher();
  Batcher(const Batcher&) = delete;
  Batcher& operator=(const Batcher&) = delete;

  Duration Window() const { return window_; }

  // Appends the paths not yet in the coming batch, in order, and restarts
  // the wait. Nothing to add leaves the pending wait as it is.
  void Add(const std::vector<std::string>& paths);

  // Hands on the gathered paths now (nothing when there are none) and
  // clears the pending wait.
  void fire();

  // Ends the timer thread, waiting for a flush running on it, and drops
  // what is gathered; later calls of Add do nothing.
  void Stop();

 private:
  void timerLoop();
  std::vector<std::string> takeLocked();
  void hand(std::vector<std::string> taken);

  const Duration window_;
  const FlushFunc flush_;

  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> paths_;           // guarded by mu_; first-seen order
  std::set<std::string> seen_;               // guarded by mu_; what paths_ holds
  std::optional<Clock::time_point> due_;     // guarded by mu_; the pending hand-on
  bool stopped_ = false;                     // guarded by mu_
  std::thread timer_;                        // started by the first Add, under mu_
};

}  // namespace zelvo::launch
