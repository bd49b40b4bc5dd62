// Reading JSON that comes from outside the program (the settings file, the
// page's call arguments): the one place where the shell parses such text,
// with bounds on its size and nesting. Pure; safe from any thread.
#pragma once

#include <cstddef>
#include <string_view>

#include "base/errors.h"
#include "base/json.h"

namespace zelvo::shell {

// Larger texts are refused before parsing.
inline constexpr size_t kMaxInputBytes = 8 << 20;
// Deeper nesting of arrays and objects is refused before parsing.
inline constexpr size_t kMaxInputDepth = 64;

extern const Err ErrInputTooLarge;  // "shell: invoer te groot"
extern const Err ErrInputTooDeep;   // "shell: invoer te diep genest"

// Parses one JSON text within the bounds above.
Result<json::Value> readJSON(std::string_view text);

}  // namespace zelvo::shell
