// Small synchronisation helpers.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "base/context.h"

namespace zelvo {

// Counts running threads; Wait returns once the count is back at zero.
class WaitGroup {
 public:
  void Add(int64_t n = 1) {
    std::lock_guard lk(mu_);
    n_ += n;
    if (n_ == 0) cv_.notify_all();
  }
  void Done() { Add(-1); }
  void Wait() {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [this] { return n_ <= 0; });
  }
  // Waits until the count is back at zero or `ctx` ends; whether the count
  // reached zero.
  bool Wait(const Context& ctx) {
    std::unique_lock lk(mu_);
    return ctx.Wait(cv_, lk, [this] { return n_ <= 0; });
  }

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  int64_t n_ = 0;  // guarded by mu_
};

}  // namespace zelvo
