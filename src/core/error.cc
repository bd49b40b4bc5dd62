/*
 * Packs an Error record into an Err together with its printable text, and finds or copies that
 * record again.
 */
#include "core/error.h"

namespace zelvo::core {

Err MakeError(std::string_view code, std::string message, bool retryable, Err cause) {
  std::string text;
  text.reserve(code.size() + 2 + message.size());
  // Must copy message before the return statement moves it. Code "busy" with message "x" gives
  // "busy: x".
  text.append(code).append(": ").append(message);
  return Err::WithPayload(Error{std::string(code), std::move(message), retryable}, std::move(text),
                          std::move(cause));
}

Err MakeError(const Error& record, Err cause) {
  return MakeError(record.Code, record.Message, record.Retryable, std::move(cause));
}

const Error* AsError(const Err& err) { return As<Error>(err); }

std::optional<Error> ErrorRecord(const Err& err) {
  if (const Error* e = AsError(err)) return *e;
  return std::nullopt;
}

}  // namespace zelvo::core
