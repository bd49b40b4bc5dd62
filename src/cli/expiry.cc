#include <time.h>

#include <charconv>

#include "cli/internal.h"

namespace zelvo::cli {

namespace {

constexpr int64_t kMostDays = 3650;

Err badExpiry() { return Err::New("geef een aantal dagen (1 tot 3650) of een datum als JJJJ-MM-DD"); }

bool digits(std::string_view s) {
  return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos;
}

int number(std::string_view s) {
  int v = 0;
  std::from_chars(s.data(), s.data() + s.size(), v);
  return v;
}

}  // namespace

// The window's date field means "until the end of that day": 23:59 local
// time. A number of days counts from today, so "7" is the same moment as
// the window's preset of today plus seven days.
Result<Time> ExpiryFrom(std::string_view text, int64_t maxDays, const Time& now) {
  const time_t nowSec = static_cast<time_t>(now.Unix());
  struct tm day{};
  if (!::localtime_r(&nowSec, &day)) return Fail(badExpiry());
  if (digits(text)) {
    if (text.size() > 4) return Fail(badExpiry());
    const int days = number(text);
    if (days < 1 || days > kMostDays) return Fail(badExpiry());
    day.tm_mday += days;
  } else if (text.size() == 10 && text[4] == '-' && text[7] == '-' && digits(text.substr(0, 4)) &&
             digits(text.substr(5, 2)) && digits(text.substr(8, 2))) {
    day.tm_year = number(text.substr(0, 4)) - 1900;
    day.tm_mon = number(text.substr(5, 2)) - 1;
    day.tm_mday = number(text.substr(8, 2));
  } else {
    return Fail(badExpiry());
  }
  day.tm_hour = 23;
  day.tm_min = 59;
  day.tm_sec = 0;
  day.tm_isdst = -1;
  struct tm want = day;
  const time_t at = ::mktime(&day);
  if (at == static_cast<time_t>(-1)) return Fail(badExpiry());
  // mktime moves 30 February on to March: such a date does not exist.
  if (!digits(text) && (day.tm_mday != want.tm_mday || day.tm_mon != want.tm_mon || day.tm_year != want.tm_year)) {
    return Fail(badExpiry());
  }
  Time t = Time::FromUnix(static_cast<int64_t>(at));
  if (t.Sub(now).count() <= 0) return Fail(Err::New("de verloopdatum moet in de toekomst liggen"));
  if (maxDays > 0) {
    const Time last = now.AddDays(maxDays).Add(-std::chrono::minutes(1));
    if (last.Sub(t).count() < 0) t = last;
  }
  return t;
}

}  // namespace zelvo::cli
