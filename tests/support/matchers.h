// Test matchers that name the result they expect: success (`IsOk`,
// `IsOkAndHolds`, `ASSERT_OK`), a fixed error found by identity through
// wrapping, or (with the core records) an error code. Each prints the error's
// text when it fails, which `ASSERT_FALSE(err)` does not.
#pragma once

#include <expected>
#include <ostream>
#include <string>
#include <type_traits>

#include <gmock/gmock.h>

#include "base/errors.h"

namespace zelvo::testing {

namespace detail {
// The error an Err, a Result or a std::expected<T, Err> holds, if any.
inline Err ErrorIn(const Err& e) { return e; }
template <class T>
Err ErrorIn(const std::expected<T, Err>& r) {
  return r.has_value() ? Err() : r.error();
}
}  // namespace detail

// Matches an Err that is no error, or a Result that holds a value. The
// printed value of a failure already shows the error's text.
MATCHER(IsOk, negation ? "is an error" : "is no error") { return !detail::ErrorIn(arg); }

// Matches a Result that holds a value matching `inner`.
template <class Inner>
class IsOkAndHoldsMatcher {
 public:
  explicit IsOkAndHoldsMatcher(Inner inner) : inner_(std::move(inner)) {}

  template <class R>
  operator ::testing::Matcher<R>() const {  // NOLINT: gmock converts matchers implicitly
    using Value = typename std::remove_cvref_t<R>::value_type;
    return ::testing::Matcher<R>(new Impl<R, Value>(::testing::SafeMatcherCast<const Value&>(inner_)));
  }

 private:
  template <class R, class Value>
  class Impl : public ::testing::MatcherInterface<R> {
   public:
    explicit Impl(::testing::Matcher<const Value&> inner) : inner_(std::move(inner)) {}
    void DescribeTo(std::ostream* os) const override {
      *os << "holds a value that ";
      inner_.DescribeTo(os);
    }
    void DescribeNegationTo(std::ostream* os) const override {
      *os << "is an error or holds a value that ";
      inner_.DescribeNegationTo(os);
    }
    bool MatchAndExplain(R r, ::testing::MatchResultListener* l) const override {
      if (!r.has_value()) return false;  // the printed error says enough
      return inner_.MatchAndExplain(*r, l);
    }

   private:
    ::testing::Matcher<const Value&> inner_;
  };

  Inner inner_;
};

template <class Inner>
IsOkAndHoldsMatcher<Inner> IsOkAndHolds(Inner inner) {
  return IsOkAndHoldsMatcher<Inner>(std::move(inner));
}

// Matches an Err, or a Result holding an error, that is or wraps `target`.
// Give it the Result itself rather than `r.error()`: reading the error of
// a Result that holds a value is undefined, and has crashed a test.
MATCHER_P(IsErr, target, "is or wraps \"" + ::testing::PrintToString(target.Text()) + "\"") {
  const Err e = detail::ErrorIn(arg);
  if (!zelvo::Is(e, target)) {
    *result_listener << (e ? "error is \"" + e.Text() + "\"" : std::string("no error"));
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

// Success checks for an Err or a Result; a failure prints the error's text.
// They take a streamed message like the other assertions:
//   ASSERT_OK(store->Set(ctx, name, value)) << name;
#define ASSERT_OK(x) ASSERT_THAT((x), ::zelvo::testing::IsOk())
#define EXPECT_OK(x) EXPECT_THAT((x), ::zelvo::testing::IsOk())

namespace zelvo {
inline void PrintTo(const Err& e, std::ostream* os) { *os << (e ? "Err(\"" + e.Text() + "\")" : "no error"); }

template <class T>
void PrintTo(const std::expected<T, Err>& r, std::ostream* os) {
  if (!r.has_value()) {
    PrintTo(r.error(), os);
  } else if constexpr (std::is_void_v<T>) {
    *os << "ok";
  } else {
    *os << "ok: " << ::testing::PrintToString(*r);
  }
}
// A Result needs its own overload: the test framework's catch-all printer
// would otherwise match it better than the std::expected one above.
template <class T>
void PrintTo(const Result<T>& r, std::ostream* os) {
  PrintTo(static_cast<const std::expected<T, Err>&>(r), os);
}
}  // namespace zelvo
