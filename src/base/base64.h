// Base64 codecs with exact rules: URL-safe without padding and standard
// with padding, each decoded strictly (no stray characters, no non-zero
// unused bits).
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors.h"

namespace zelvo::base64 {

extern const Err ErrInvalid;  // "base64: ongeldige invoer"

std::string EncodeURL(std::span<const uint8_t> data);  // RFC 4648 section 5, no padding
std::string EncodeStd(std::span<const uint8_t> data);  // RFC 4648 section 4, padded
inline std::string EncodeURL(std::string_view s) {
  return EncodeURL(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(s.data()), s.size()));
}
inline std::string EncodeStd(std::string_view s) {
  return EncodeStd(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(s.data()), s.size()));
}

// URL-safe alphabet, no padding allowed. With `skipLineBreaks`, "\r" and
// "\n" anywhere in the text are ignored.
Result<std::string> DecodeURL(std::string_view text, bool skipLineBreaks = false);
// Standard alphabet, padding required.
Result<std::string> DecodeStd(std::string_view text);

}  // namespace zelvo::base64
