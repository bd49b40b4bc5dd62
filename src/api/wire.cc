/*
 * Turns text from outside into checked values, and chunk indexes into block ids, with no state
 * kept between calls. Unusable text gives an error, nullopt or a zero delay. The number readers
 * test the digits and their count before they add anything up, so their sums stay in range.
 */
#include "api/wire.h"

#include <algorithm>
#include <cstdio>

#include "base/base64.h"
#include "base/strings.h"
#include "net/url.h"

namespace zelvo::api {

const Err ErrBadAddress = Err::New("api: ongeldig adres van de server");

namespace {

bool allDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

}  // namespace

Result<std::string> Origin(std::string_view address) {
  auto u = net::ParseURL(TrimSpace(address));
  if (!u) return Fail(ErrBadAddress);
  // libcurl reports an empty path as "/", which is the one path allowed.
  if ((u->scheme != "https" && u->scheme != "http") || u->host.empty() || u->hasUser || u->query || u->fragment ||
      u->path != "/") {
    return Fail(ErrBadAddress);
  }
  std::string origin = u->scheme + "://";
  for (char c : u->Authority()) origin += LowerASCII(c);
  return origin;
}

std::string seg(std::string_view s) { return net::Escape(s); }

std::optional<int64_t> parseETag(std::string_view value) {
  std::string_view v = value;
  if (v.starts_with("W/")) v.remove_prefix(2);
  if (v.size() < 3 || v.front() != '"' || v.back() != '"') return std::nullopt;
  std::string_view digits = v.substr(1, v.size() - 2);
  // Eighteen nines are below the int64 maximum of about 9.2e18, so the sum below cannot overflow.
  if (digits.size() > 18 || !allDigits(digits)) return std::nullopt;
  int64_t n = 0;
  for (char c : digits) n = n * 10 + (c - '0');
  return n;
}

Duration retryAfter(std::string_view value, const Time& now) {
  std::string_view v = TrimSpace(value);
  if (v.empty()) return Duration::zero();
  if (allDigits(v)) {
    // "0005" becomes "5". All zeros give npos, which min turns into the full length, leaving ""
    // and so 0 seconds.
    std::string_view n = v.substr(std::min(v.find_first_not_of('0'), v.size()));
    if (n.size() <= 6) {
      int64_t secs = 0;
      for (char c : n) secs = secs * 10 + (c - '0');
      return std::chrono::seconds(secs);
    }
  }
  // A number above 999,999 also arrives here, and counts only if it parses as a date.
  auto at = ParseHTTPDate(v, now);
  if (!at) return Duration::zero();
  Duration d = at->Sub(now);
  return d > Duration::zero() ? d : Duration::zero();
}

std::string BlockID(int64_t index) {
  char digits[32];
  int n = std::snprintf(digits, sizeof digits, "%08lld", static_cast<long long>(index));
  return base64::EncodeStd(std::string_view(digits, static_cast<size_t>(n)));
}

}  // namespace zelvo::api
