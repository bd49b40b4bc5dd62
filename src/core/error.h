// The engine's error record: a code, a Dutch message for the user and
// whether retrying may help, carried as the payload of a zelvo::Err whose
// cause (the lower failure) stays reachable for identity tests.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/errors.h"
#include "core/enums.h"

namespace zelvo::core {

// The record itself holds no cause: copies of it leave the engine (in a
// job, a status, a reply) and must not drag lower errors along.
struct Error {
  core::Code Code;
  std::string Message;
  bool Retryable = false;

  friend bool operator==(const Error&, const Error&) = default;
};

// An Err carrying the record, with the text "code: message"; `cause` is
// reachable by unwrapping and through Is/As.
Err MakeError(std::string_view code, std::string message, bool retryable, Err cause = {});
// The same for a record at hand (one read back from a file, say).
Err MakeError(const Error& record, Err cause = {});

// The first record reachable from `err` (itself first, then through any
// wrapping), or nullptr.
const Error* AsError(const Err& err);

// A copy of that record, without cause, for putting into a record that
// leaves the engine; nullopt when `err` carries none.
std::optional<Error> ErrorRecord(const Err& err);

}  // namespace zelvo::core
