// Reading JSON that comes from outside the program (the settings file, the
// page's call arguments): the one place where the shell parses such text.
// The size is bounded here, the nesting by json::Parse. Pure; safe from
// any thread.
#pragma once

#include <cstddef>
#include <string_view>

#include "base/errors.h"
#include "base/json.h"

namespace zelvo::shell {

// Larger texts are refused before parsing.
inline constexpr size_t kMaxInputBytes = 8 << 20;

extern const Err ErrInputTooLarge;  // "shell: invoer te groot"

// Parses one JSON text of at most kMaxInputBytes; nesting deeper than
// json::kMaxDepth is refused with json::ErrDepth.
Result<json::Value> readJSON(std::string_view text);

}  // namespace zelvo::shell
