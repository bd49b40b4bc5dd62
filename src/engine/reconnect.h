// The pause between the tries of the engine's background connection loops
// (restoring a sign-in, waiting to come back online).
#pragma once

#include <algorithm>
#include <chrono>

#include "base/context.h"

namespace zelvo::engine {

// Starts at `first` (2 s unless a test sets its own), doubles after every
// try up to a minute, and starts over after a nudge: a network that came
// back is worth trying at once. A plain value: one loop owns it.
class reconnectPause {
 public:
  explicit reconnectPause(Duration first)
      : first_(first > Duration::zero() ? first : Duration(std::chrono::seconds(2))), now_(first_) {}

  Duration now() const { return now_; }
  void next(bool nudged) { now_ = nudged ? first_ : std::min<Duration>(now_ * 2, std::chrono::seconds(60)); }

 private:
  Duration first_;
  Duration now_;
};

}  // namespace zelvo::engine
