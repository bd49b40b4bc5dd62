// Test matchers that name the error they expect: a fixed error found by
// identity through wrapping, or (with the core records) an error code.
#pragma once

#include <gmock/gmock.h>

#include "base/errors.h"

namespace zelvo::testing {

// Matches an Err that is, or wraps, `target`.
MATCHER_P(IsErr, target, "is or wraps \"" + ::testing::PrintToString(target.Text()) + "\"") {
  if (!zelvo::Is(arg, target)) {
    *result_listener << "error is \"" << arg.Text() << "\"";
    return false;
  }
  return true;
}

// Matches an Err whose text is exactly `text`.
MATCHER_P(ErrText, text, "has text " + ::testing::PrintToString(std::string(text))) {
  *result_listener << "text is \"" << arg.Text() << "\"";
  return arg && arg.Text() == text;
}

}  // namespace zelvo::testing

namespace zelvo {
inline void PrintTo(const Err& e, std::ostream* os) { *os << (e ? "Err(\"" + e.Text() + "\")" : "no error"); }
}  // namespace zelvo
