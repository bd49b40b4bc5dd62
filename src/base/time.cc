#include "base/time.h"

#include <algorithm>
#include <cstdio>
#include <limits>

namespace zelvo {

namespace {

using namespace std::chrono;

const Err kBadTime = Err::New("tijd: geen geldige RFC 3339-tijd");

bool digits(std::string_view s, size_t pos, size_t n, int& out) {
  if (pos + n > s.size()) return false;
  int v = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    char c = s[i];
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  out = v;
  return true;
}

void floorDivSec(int64_t sec, int64_t& days, int64_t& rem) {
  days = sec / 86400;
  rem = sec % 86400;
  if (rem < 0) rem += 86400, --days;
}

}  // namespace

Time Time::FromUnix(int64_t sec, int32_t nsec, int32_t offsetSeconds) {
  Time t;
  sec += nsec / 1'000'000'000;
  nsec %= 1'000'000'000;
  if (nsec < 0) nsec += 1'000'000'000, --sec;
  t.sec_ = sec;
  t.nsec_ = nsec;
  t.offset_ = offsetSeconds;
  return t;
}

Time Time::FromSys(system_clock::time_point tp) {
  auto ns = duration_cast<nanoseconds>(tp.time_since_epoch()).count();
  return FromUnixNano(ns);
}

Time Time::Now() { return FromSys(system_clock::now()); }

Time Time::Add(nanoseconds d) const {
  int64_t ns = d.count();
  int64_t sec;
  if (__builtin_add_overflow(sec_, ns / 1'000'000'000, &sec)) {
    sec = ns > 0 ? std::numeric_limits<int64_t>::max() - 1 : std::numeric_limits<int64_t>::min() + 1;
  }
  return FromUnix(sec, nsec_ + static_cast<int32_t>(ns % 1'000'000'000), offset_);
}

Time Time::AddDays(int64_t days) const {
  constexpr int64_t kMaxSec = std::numeric_limits<int64_t>::max() - 1, kMinSec = std::numeric_limits<int64_t>::min() + 1;
  int64_t add, sec;
  if (__builtin_mul_overflow(days, int64_t{86400}, &add) || __builtin_add_overflow(sec_, add, &sec)) {
    sec = days > 0 ? kMaxSec : kMinSec;
  }
  Time t = *this;
  t.sec_ = std::clamp(sec, kMinSec, kMaxSec);
  return t;
}

nanoseconds Time::Sub(const Time& o) const {
  // Instants more than about 292 years apart do not fit in nanoseconds;
  // dates from outside (a Retry-After in year 1, a stored timestamp) can be,
  // so the difference saturates rather than wrapping to the other sign.
  constexpr nanoseconds kMax = nanoseconds::max(), kMin = nanoseconds::min();
  int64_t sec, ns;
  if (__builtin_sub_overflow(sec_, o.sec_, &sec)) return sec_ > o.sec_ ? kMax : kMin;
  if (__builtin_mul_overflow(sec, int64_t{1'000'000'000}, &ns) ||
      __builtin_add_overflow(ns, static_cast<int64_t>(nsec_) - o.nsec_, &ns)) {
    return sec > 0 ? kMax : kMin;
  }
  return nanoseconds(ns);
}

Result<Time> Time::Parse(std::string_view s) {
  int Y, M, D, h, m, sec;
  if (!digits(s, 0, 4, Y) || s.size() < 20 || s[4] != '-' || !digits(s, 5, 2, M) || s[7] != '-' ||
      !digits(s, 8, 2, D) || s[10] != 'T' || !digits(s, 11, 2, h) || s[13] != ':' ||
      !digits(s, 14, 2, m) || s[16] != ':' || !digits(s, 17, 2, sec)) {
    return Fail(kBadTime);
  }
  size_t i = 19;
  int64_t nsec = 0;
  if (i < s.size() && s[i] == '.') {
    ++i;
    size_t start = i;
    int64_t scale = 100'000'000;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      nsec += (s[i] - '0') * scale;  // digits past the ninth add nothing
      scale /= 10;
      ++i;
    }
    if (i == start) return Fail(kBadTime);
  }
  int32_t off = 0;
  if (i < s.size() && s[i] == 'Z') {
    ++i;
  } else if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    int oh, om;
    if (!digits(s, i + 1, 2, oh) || i + 3 >= s.size() || s[i + 3] != ':' || !digits(s, i + 4, 2, om) ||
        oh > 23 || om > 59) {
      return Fail(kBadTime);
    }
    off = (oh * 3600 + om * 60) * (s[i] == '-' ? -1 : 1);
    i += 6;
  } else {
    return Fail(kBadTime);
  }
  if (i != s.size()) return Fail(kBadTime);
  year_month_day ymd{year(Y), month(static_cast<unsigned>(M)), day(static_cast<unsigned>(D))};
  if (!ymd.ok() || h > 23 || m > 59 || sec > 59) return Fail(kBadTime);
  int64_t days = sys_days(ymd).time_since_epoch().count();
  int64_t unix = days * 86400 + h * 3600 + m * 60 + sec - off;
  return FromUnix(unix, static_cast<int32_t>(nsec), off);
}

std::string Time::Format() const {
  int64_t days, rem;
  floorDivSec(sec_ + offset_, days, rem);
  year_month_day ymd{sys_days(std::chrono::days(days))};
  char buf[64];
  int n = std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02d", static_cast<int>(ymd.year()),
                        static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                        static_cast<int>(rem / 3600), static_cast<int>(rem / 60 % 60),
                        static_cast<int>(rem % 60));
  std::string out(buf, static_cast<size_t>(n));
  if (nsec_ != 0) {
    char frac[16];
    std::snprintf(frac, sizeof frac, ".%09d", nsec_);
    std::string f(frac);
    while (f.back() == '0') f.pop_back();
    out += f;
  }
  if (offset_ == 0) {
    out += 'Z';
  } else {
    int32_t o = offset_ < 0 ? -offset_ : offset_;
    std::snprintf(buf, sizeof buf, "%c%02d:%02d", offset_ < 0 ? '-' : '+', o / 3600, o / 60 % 60);
    out += buf;
  }
  return out;
}

std::string Time::FormatMilliUTC() const {
  int64_t days, rem;
  floorDivSec(sec_, days, rem);
  year_month_day ymd{sys_days(std::chrono::days(days))};
  char buf[64];
  int n = std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02d.%03dZ", static_cast<int>(ymd.year()),
                        static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                        static_cast<int>(rem / 3600), static_cast<int>(rem / 60 % 60),
                        static_cast<int>(rem % 60), nsec_ / 1'000'000);
  return std::string(buf, static_cast<size_t>(n));
}

namespace {

const Err kBadHTTPDate = Err::New("tijd: geen geldige HTTP-datum");

constexpr std::string_view kWeekdays[7] = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};
constexpr std::string_view kLongWeekdays[7] = {"Monday", "Tuesday", "Wednesday", "Thursday",
                                               "Friday", "Saturday", "Sunday"};
constexpr std::string_view kMonthNames[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                              "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// A cursor over a date text: each step consumes what it expects or fails,
// and a failed step leaves the cursor where it was.
struct DateScan {
  std::string_view s;
  size_t i = 0;

  bool lit(std::string_view t) {
    if (s.substr(i, t.size()) != t) return false;
    i += t.size();
    return true;
  }
  bool num(size_t n, int& out) {
    if (!digits(s, i, n, out)) return false;
    i += n;
    return true;
  }
  // One of `names` (the names are case-sensitive in HTTP dates); its index.
  template <size_t N>
  bool name(const std::string_view (&names)[N], int& idx) {
    for (size_t k = 0; k < N; ++k) {
      if (lit(names[k])) {
        idx = static_cast<int>(k);
        return true;
      }
    }
    return false;
  }
  bool clock(int& h, int& m, int& sec) { return num(2, h) && lit(":") && num(2, m) && lit(":") && num(2, sec); }
  bool end() const { return i == s.size(); }
};

Result<Time> dateOf(int Y, int M, int D, int h, int m, int sec) {
  year_month_day ymd{year(Y), month(static_cast<unsigned>(M)), day(static_cast<unsigned>(D))};
  if (!ymd.ok() || h > 23 || m > 59 || sec > 60) return Fail(kBadHTTPDate);
  if (sec == 60) sec = 59;  // a leap second names the last second of that minute
  return Time::FromUnix(sys_days(ymd).time_since_epoch().count() * 86400 + h * 3600 + m * 60 + sec);
}

}  // namespace

Result<Time> ParseHTTPDate(std::string_view text, const Time& now) {
  int wd, mon, d, y, h, m, sec;
  if (DateScan c{text}; c.name(kWeekdays, wd) && c.lit(", ") && c.num(2, d) && c.lit(" ") &&
                        c.name(kMonthNames, mon) && c.lit(" ") && c.num(4, y) && c.lit(" ") &&
                        c.clock(h, m, sec) && c.lit(" GMT") && c.end()) {
    return dateOf(y, mon + 1, d, h, m, sec);
  }
  if (DateScan c{text}; c.name(kLongWeekdays, wd) && c.lit(", ") && c.num(2, d) && c.lit("-") &&
                        c.name(kMonthNames, mon) && c.lit("-") && c.num(2, y) && c.lit(" ") &&
                        c.clock(h, m, sec) && c.lit(" GMT") && c.end()) {
    int64_t days, rem;
    floorDivSec(now.Unix(), days, rem);
    int nowYear = static_cast<int>(year_month_day{sys_days(std::chrono::days(days))}.year());
    int full = nowYear - nowYear % 100 + y;
    if (full > nowYear + 50) full -= 100;
    return dateOf(full, mon + 1, d, h, m, sec);
  }
  if (DateScan c{text}; c.name(kWeekdays, wd) && c.lit(" ") && c.name(kMonthNames, mon) && c.lit(" ") &&
                        (c.lit(" ") ? c.num(1, d) : c.num(2, d)) && c.lit(" ") && c.clock(h, m, sec) &&
                        c.lit(" ") && c.num(4, y) && c.end()) {
    return dateOf(y, mon + 1, d, h, m, sec);
  }
  return Fail(kBadHTTPDate);
}

}  // namespace zelvo
