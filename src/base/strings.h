// Text helpers for protocol text (hosts, header names, addresses, schemes):
// ASCII only, so the answer never depends on the process's locale.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace zelvo {

// 'A'..'Z' to 'a'..'z'; every other byte unchanged.
constexpr char LowerASCII(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
std::string LowerASCII(std::string_view s);

// Equal but for the case of ASCII letters.
bool EqualFold(std::string_view a, std::string_view b);

// Without the ASCII blanks around it (space, tab, CR, LF, VT, FF).
std::string_view TrimSpace(std::string_view s);
// Without the spaces and tabs around it: HTTP's optional white space.
std::string_view TrimOWS(std::string_view s);

// The value of a hexadecimal digit of either case, or -1.
constexpr int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
// Two lower-case hex digits a byte.
std::string HexEncode(std::span<const uint8_t> bytes);
inline std::string HexEncode(std::string_view bytes) {
  return HexEncode(std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
}
// Every %XX as its byte, strictly: nullopt for a "%" without two hex
// digits. "+" stays "+" (this is not form decoding).
std::optional<std::string> PercentDecode(std::string_view s);
// Every byte but the unreserved ones (A-Z a-z 0-9 - . _ ~) and those in
// `keep` as %XX, upper-case hex digits.
std::string PercentEncode(std::string_view s, std::string_view keep = {});

// Whether every "/"-separated segment of a relative path is a name: none
// empty, none "." or "..". "" is one empty segment, so false.
bool PlainSegments(std::string_view path);

}  // namespace zelvo
