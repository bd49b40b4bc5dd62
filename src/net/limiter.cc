#include "net/limiter.h"

#include <algorithm>
#include <cmath>

namespace zelvo::net {

namespace {

// The least a grant gives (unless less is asked for): uploads then take
// turns in pieces worth a system call, instead of the one whose socket is
// writable most often nibbling every byte as it comes.
constexpr double kGrain = 16 * 1024;

// The bucket holds at most a tenth of a second of the rate (and at least
// 16 KiB, one read of the transport at low rates): enough that several
// uploads drawing from it keep the line full, little enough that a change
// of the rate or an idle pause does not let a burst past the limit.
double capacity(int64_t rate) { return std::max(16.0 * 1024, static_cast<double>(rate) / 10); }

}  // namespace

void Limiter::SetRate(int64_t bytesPerSecond) {
  std::lock_guard lk(mu_);
  int64_t rate = std::max<int64_t>(bytesPerSecond, 0);
  if (rate == rate_) return;
  rate_ = rate;
  // A new limit starts with an empty bucket: what was saved up under the
  // old one does not go out at the new one's expense.
  tokens_ = 0;
  filled_ = {};
}

int64_t Limiter::Rate() const {
  std::lock_guard lk(mu_);
  return rate_;
}

void Limiter::fillLocked(TimePoint now) {
  if (filled_ == TimePoint{}) {
    filled_ = now;
    return;
  }
  if (now <= filled_) return;
  double secs = std::chrono::duration<double>(now - filled_).count();
  tokens_ = std::min(capacity(rate_), tokens_ + secs * static_cast<double>(rate_));
  filled_ = now;
}

size_t Limiter::Take(size_t want, TimePoint now) {
  std::lock_guard lk(mu_);
  if (rate_ <= 0) return want;
  fillLocked(now);
  if (tokens_ < std::min(kGrain, static_cast<double>(want))) return 0;
  size_t give = static_cast<size_t>(std::min(std::floor(tokens_), static_cast<double>(want)));
  tokens_ -= static_cast<double>(give);
  return give;
}

Limiter::TimePoint Limiter::ReadyAt(TimePoint now) {
  std::lock_guard lk(mu_);
  if (rate_ <= 0) return now;
  fillLocked(now);
  if (tokens_ >= kGrain) return now;
  double secs = (kGrain - tokens_) / static_cast<double>(rate_);
  return now + std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(secs));
}

std::shared_ptr<Limiter> ProgramLimiter() {
  static std::shared_ptr<Limiter> l = std::make_shared<Limiter>();
  return l;
}

}  // namespace zelvo::net
