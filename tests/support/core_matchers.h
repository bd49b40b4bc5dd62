// Test matchers for errors that carry a core::Error record: a test names
// the code (and, where the text matters, the message) it expects.
#pragma once

#include <ostream>
#include <string>

#include <gmock/gmock.h>

#include "core/error.h"
#include "support/matchers.h"

namespace zelvo::testing {

// Matches an Err carrying (directly or through wrapping) a record with `code`.
MATCHER_P(HasCode, code, "carries the code \"" + std::string(code) + "\"") {
  const core::Error* e = core::AsError(arg);
  if (!e) {
    *result_listener << "carries no error record; error is \"" << arg.Text() << "\"";
    return false;
  }
  *result_listener << "code is \"" << e->Code << "\"";
  return e->Code == code;
}

// Matches an Err carrying a record with `code` and exactly `message`.
MATCHER_P2(HasCodeAndMessage, code, message,
           "carries the code \"" + std::string(code) + "\" and the message \"" + std::string(message) + "\"") {
  const core::Error* e = core::AsError(arg);
  if (!e) {
    *result_listener << "carries no error record; error is \"" << arg.Text() << "\"";
    return false;
  }
  *result_listener << "record is \"" << e->Code << ": " << e->Message << "\"";
  return e->Code == code && e->Message == message;
}

}  // namespace zelvo::testing

namespace zelvo::core {
inline void PrintTo(JobState s, std::ostream* os) { *os << JobStateName(s); }
inline void PrintTo(FileSource s, std::ostream* os) { *os << FileSourceName(s); }
inline void PrintTo(const Error& e, std::ostream* os) {
  *os << "Error{" << e.Code << ", \"" << e.Message << "\", retryable=" << (e.Retryable ? "true" : "false") << "}";
}
}  // namespace zelvo::core
