// The upload limit: one token bucket that every upload of the program
// draws from, so that a limit holds for all of them together, however
// many run at once. Its rate can change at any time and applies to the
// next bytes asked for.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>

namespace zelvo::net {

// Safe from any thread. The clock is the caller's: the transport passes
// steady time, tests a time of their own.
class Limiter {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  // Bytes per second; 0 or less: no limit.
  void SetRate(int64_t bytesPerSecond);
  int64_t Rate() const;

  // How many of `want` bytes may go now: all of them without a limit,
  // otherwise what the bucket holds, but 0 while it holds less than a
  // grain of 16 KiB (or than `want`, when that is less).
  size_t Take(size_t want, TimePoint now);
  // When Take will next give a grain; `now` when it would give now.
  TimePoint ReadyAt(TimePoint now);

 private:
  void fillLocked(TimePoint now);

  mutable std::mutex mu_;
  int64_t rate_ = 0;        // guarded by mu_
  double tokens_ = 0;       // guarded by mu_: bytes that may go
  TimePoint filled_{};      // guarded by mu_: when tokens_ was last brought up to date
};

// The limiter of this program's uploads, which the transports use unless
// they are given another one. Without a limit set it limits nothing.
std::shared_ptr<Limiter> ProgramLimiter();

}  // namespace zelvo::net
