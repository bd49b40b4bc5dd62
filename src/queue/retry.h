// Retrying service calls inside an upload run: which failures are tried
// again, how often, and how long to wait in between.
#pragma once

#include <chrono>
#include <functional>

#include "base/context.h"
#include "base/errors.h"

namespace zelvo::queue {

// The delays of retries. Zero or less means the default.
struct retryTiming {
  Duration Backoff{};     // base delay; 500 ms
  Duration MaxBackoff{};  // longest computed delay; 30 s

  retryTiming withDefaults() const;
};

// How long retry `attempt` (0 or more) waits: Backoff shifted left by the
// attempt (at most 16 places), capped at MaxBackoff, plus a random jitter
// of 0 to Backoff; or the server's positive Retry-After, at most 120 s,
// without jitter.
Duration retryDelay(const retryTiming& t, int attempt, Duration retryAfter);

// Waits retryDelay; the context's error when it ends first, else none.
Err sleep(const Context& ctx, const retryTiming& t, int attempt, Duration retryAfter);

// Calls `call` until it succeeds, fails with anything but a transient
// service error, or has failed 6 times, waiting after attempts 1 to 5.
// Returns the last error, or the context's if it ends during a wait.
Err withRetry(const Context& ctx, const retryTiming& t, const std::function<Err()>& call);

}  // namespace zelvo::queue
