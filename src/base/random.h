// The cryptographic random source and the lower-case version 4 UUID texts
// that serve as ids of boxes, files and offers.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/errors.h"

namespace zelvo {

// Fills `out` from the cryptographic random source.
Err RandomBytes(std::span<uint8_t> out);

// A version 4 UUID in lower-case text (36 characters).
Result<std::string> NewUUID();
// Formats 16 random bytes as a version 4 UUID (sets the version and variant bits).
std::string FormatUUID4(std::span<const uint8_t, 16> b);

// Exactly 36 characters, "-" at 8, 13, 18 and 23, 0-9 or a-f elsewhere.
// The version digits are not looked at.
bool IsLowerUUID(std::string_view s);

// A uniform random number in [0, n) from an ordinary (non-cryptographic)
// generator, for jitter.
uint64_t Jitter(uint64_t n);

// Overwrites key material with zeros in a way the compiler keeps.
void Wipe(void* p, size_t n);
inline void Wipe(std::span<uint8_t> s) { Wipe(s.data(), s.size()); }
inline void Wipe(std::string& s) { Wipe(s.data(), s.size()); }

}  // namespace zelvo
