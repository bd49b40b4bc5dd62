// Small helpers of the development service: digests, credentials, e-mail
// address checks, block ids and query decoding.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/errors.h"
#include "base/strings.h"

namespace zelvo::devserver {

// SHA-256 of `data` in lower-case hex.
std::string SHA256Hex(std::string_view data);

// A new upload credential: 32 random bytes in lower-case hex.
Result<std::string> NewToken();

// LowerASCII and TrimSpace as owned text, the way the service's records
// keep them.
inline std::string Lower(std::string_view s) { return LowerASCII(s); }
inline std::string Trim(std::string_view s) { return std::string(TrimSpace(s)); }

// One "@" with something before it and a dot inside what follows, no
// white space and no second "@"; with `noColon` no ":" either (the rule
// of the development sign-in).
bool ValidEmail(std::string_view s, bool noColon = false);

// The chunk index a block id stands for: the index as 8 decimal digits in
// standard base64 with padding. Anything else gives no index.
std::optional<int64_t> BlockIndex(std::string_view blockId);

// A decimal integer without sign, leading "+" or trailing text.
std::optional<int64_t> ParseCount(std::string_view s);

// The raw value of query parameter `name` in a request target, percent
// decoded ("+" stays "+"), or none when it is absent or badly escaped.
std::optional<std::string> QueryParam(std::string_view target, std::string_view name);

}  // namespace zelvo::devserver
