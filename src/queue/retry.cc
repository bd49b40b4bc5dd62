/*
 * Repeats a call while its failures are transient, pausing between attempts. withRetry counts
 * attempts from 1 and passes the count, with the error's RetryAfter, to sleep, which waits on the
 * context for as long as retryDelay computes. The count is local, so each withRetry call starts
 * afresh.
 */
#include "queue/retry.h"

#include <algorithm>

#include "api/error.h"
#include "base/random.h"

namespace zelvo::queue {

using namespace std::chrono_literals;

namespace {
constexpr Duration kDefaultBackoff = 500ms;
constexpr Duration kDefaultMaxBackoff = 30s;
constexpr Duration kMaxRetryAfter = 120s;
constexpr int kMaxShift = 16;
constexpr int kMaxAttempts = 6;
}  // namespace

retryTiming retryTiming::withDefaults() const {
  retryTiming t = *this;
  if (t.Backoff <= Duration::zero()) t.Backoff = kDefaultBackoff;
  if (t.MaxBackoff <= Duration::zero()) t.MaxBackoff = kDefaultMaxBackoff;
  return t;
}

Duration retryDelay(const retryTiming& timing, int attempt, Duration retryAfter) {
  if (retryAfter > Duration::zero()) return std::min(retryAfter, kMaxRetryAfter);
  const retryTiming t = timing.withDefaults();
  // With the defaults, attempt 5 gives 500 ms << 5 = 16 s; at attempt 6, 30 s >> 6 is below 500
  // ms, so the cap applies.
  const int shift = std::clamp(attempt, 0, kMaxShift);
  // Compared before shifting, so a large base cannot overflow.
  Duration delay = t.Backoff.count() > (t.MaxBackoff.count() >> shift) ? t.MaxBackoff
                                                                       : Duration(t.Backoff.count() << shift);
  // Jitter is added after the cap, so a wait can pass MaxBackoff: up to 30.5 s by default.
  return delay + Duration(static_cast<int64_t>(Jitter(static_cast<uint64_t>(t.Backoff.count()) + 1)));
}

Err sleep(const Context& ctx, const retryTiming& t, int attempt, Duration retryAfter) {
  return ctx.Sleep(retryDelay(t, attempt, retryAfter));
}

Err withRetry(const Context& ctx, const retryTiming& t, const std::function<Err()>& call) {
  for (int attempt = 1;; ++attempt) {
    Err err = call();
    if (!err) return {};
    const api::Error* e = api::AsError(err);
    if (!e || !e->Transient() || attempt >= kMaxAttempts) return err;
    if (Err c = sleep(ctx, t, attempt, e->RetryAfter)) return c;
  }
}

}  // namespace zelvo::queue
