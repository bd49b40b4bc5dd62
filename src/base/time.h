// Timestamps that keep the offset they were read with, written as RFC 3339
// with the trailing zeros of the fraction dropped.
#pragma once

#include <chrono>
#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/errors.h"

namespace zelvo {

class Time {
 public:
  // The zero time, 0001-01-01T00:00:00Z.
  Time() = default;

  static Time Now();  // UTC
  static Time FromUnix(int64_t sec, int32_t nsec = 0, int32_t offsetSeconds = 0);
  static Time FromSys(std::chrono::system_clock::time_point tp);
  static Time FromUnixNano(int64_t ns) {
    int64_t s = ns / 1'000'000'000, n = ns % 1'000'000'000;
    if (n < 0) n += 1'000'000'000, --s;
    return FromUnix(s, static_cast<int32_t>(n));
  }

  // RFC 3339: "YYYY-MM-DDTHH:MM:SS[.fraction](Z|+hh:mm|-hh:mm)".
  static Result<Time> Parse(std::string_view text);

  bool IsZero() const { return sec_ == kZeroSec && nsec_ == 0; }
  int64_t Unix() const { return sec_; }
  int32_t Nanosecond() const { return nsec_; }
  int64_t UnixMilli() const { return sec_ * 1000 + nsec_ / 1'000'000; }
  // Nanoseconds since 1970; wraps for instants more than ~292 years away.
  int64_t UnixNano() const { return sec_ * 1'000'000'000 + nsec_; }

  // The same instant shown in UTC, or with another offset.
  Time UTC() const { return In(0); }
  Time In(int32_t offsetSeconds) const {
    Time t = *this;
    t.offset_ = offsetSeconds;
    return t;
  }
  // Saturates at the ends of the seconds' range.
  Time Add(std::chrono::nanoseconds d) const;
  // Whole days of 86,400 s, saturating: limits counted in days (from a
  // server's settings) can lie further out than nanoseconds reach.
  Time AddDays(int64_t days) const;
  // this - o; nanoseconds::max() or min() when the instants are further
  // apart than nanoseconds can hold (about 292 years).
  std::chrono::nanoseconds Sub(const Time& o) const;

  // RFC 3339 with nanoseconds, trailing zeros (and a bare ".") dropped.
  std::string Format() const;
  // UTC with exactly three fractional digits: 2024-05-01T09:30:00.000Z.
  std::string FormatMilliUTC() const;

  // Instants compare equal whatever offset they are shown in.
  friend bool operator==(const Time& a, const Time& b) {
    return a.sec_ == b.sec_ && a.nsec_ == b.nsec_;
  }
  friend std::strong_ordering operator<=>(const Time& a, const Time& b) {
    if (auto c = a.sec_ <=> b.sec_; c != 0) return c;
    return a.nsec_ <=> b.nsec_;
  }
  // Same instant and same offset.
  bool Identical(const Time& o) const { return *this == o && offset_ == o.offset_; }

 private:
  static constexpr int64_t kZeroSec = -62135596800;  // 0001-01-01T00:00:00Z
  int64_t sec_ = kZeroSec;                           // seconds since 1970, UTC
  int32_t nsec_ = 0;                                 // 0..999,999,999
  int32_t offset_ = 0;                               // seconds east of UTC
};

// An HTTP date in any of its three forms: IMF-fixdate ("Sun, 06 Nov 1994
// 08:49:37 GMT"), the obsolete RFC 850 form ("Sunday, 06-Nov-94 08:49:37
// GMT", a two-digit year more than 50 years after `now` being taken as the
// century before) and asctime ("Sun Nov  6 08:49:37 1994"). In UTC.
Result<Time> ParseHTTPDate(std::string_view text, const Time& now);

}  // namespace zelvo
