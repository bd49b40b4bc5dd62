// The small codecs of the service protocol: the server origin, path
// segments, manifest versions in ETags, Retry-After delays and block ids.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/errors.h"
#include "base/time.h"

namespace zelvo::api {

extern const Err ErrBadAddress;  // "api: ongeldig adres van de server"

// The normalised origin of a server address: "https" or "http", "://" and
// the host (with any port) in lower case. Surrounding white space and one
// trailing "/" are allowed; any other path, user information, a query or a
// fragment is refused.
Result<std::string> Origin(std::string_view address);

// One path segment, percent-encoded. Every id placed in a path goes through it.
std::string seg(std::string_view s);

// The manifest version in an ETag value: 1 to 18 digits between double
// quotes, optionally weak (W/). nullopt when the value is not so.
std::optional<int64_t> parseETag(std::string_view value);

// The delay a Retry-After value asks for, counted from `now`: a number of
// seconds from 0 to 999,999, or an HTTP date (IMF-fixdate, RFC 850 or
// asctime). Zero when empty, unusable or past.
Duration retryAfter(std::string_view value, const Time& now);

// The storage block id of a chunk index: its 8 decimal digits in standard
// base64 ("MDAwMDAwNDI=" for 42).
std::string BlockID(int64_t index);

}  // namespace zelvo::api
