// Helpers the key stores share: the box id rule and the key text.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/errors.h"
#include "kistcrypto/kistcrypto.h"

namespace zelvo::graph {

// A lower-case UUID text: 36 characters, "-" at 8, 13, 18 and 23.
bool validBoxID(std::string_view id);

// The text a key is stored as; kistcrypto::ErrInvalidKey for a key that is
// not 32 bytes or is all zero. The caller wipes the text.
Result<std::string> keyText(std::span<const uint8_t> key);

// A stored key text back as a key, white space around it ignored;
// ErrUnreadableKey when it is not a valid key.
Result<kistcrypto::BoxKey> keyFrom(std::string_view stored);

}  // namespace zelvo::graph
