// The reply envelope the page receives from every wrapped bridge method,
// and the conversion of any failure into the error record it carries.
// Pure functions; safe from any thread.
#pragma once

#include <optional>
#include <string>

#include "base/errors.h"
#include "base/json.h"
#include "core/error.h"

namespace zelvo::shell {

// A failure as the page sees it: the code, message and retryable flag of
// the engine's record when `err` is or wraps one (never its cause), else
// "internal" with "Er ging iets mis. Probeer het opnieuw.".
core::Error toError(const Err& err);

// {"value": value, "error": null} or {"value": zero, "error": {...}}; both
// members are always present, which is how the page knows a reply.
std::string EncodeReply(const json::Ordered& value, const std::optional<core::Error>& error);

}  // namespace zelvo::shell
