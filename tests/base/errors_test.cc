/*
 * Checks that errors are told apart by identity, not by text. Wrapping and joining build a tree
 * whose text is for reading, while Is and As search down it for a given error or payload type. An
 * empty Err means success, and wrapping or joining nothing but empty ones stays empty. Results
 * follow the same identity rule when compared.
 */
#include "base/errors.h"

#include <gtest/gtest.h>

#include "support/matchers.h"

namespace zelvo {
namespace {

using zelvo::testing::IsErr;

struct Record {
  std::string code;
};

TEST(Errors, IdentityNotText) {
  Err a = Err::New("same");
  Err b = Err::New("same");
  EXPECT_FALSE(Is(a, b));
  EXPECT_TRUE(Is(a, a));
  // A copy keeps the identity of its source, unlike a second New with the same text.
  Err copy = a;
  EXPECT_TRUE(Is(copy, a));
}

TEST(Errors, WrapKeepsIdentityAndText) {
  Err inner = Err::New("kistcrypto: ongeldig id");
  Err e = Wrap("configuratie schrijven", Wrap("stap", inner));
  EXPECT_EQ(e.Text(), "configuratie schrijven: stap: kistcrypto: ongeldig id");
  EXPECT_THAT(e, IsErr(inner));
  EXPECT_OK(Wrap("x", Err()));  // wrapping nothing gives nothing
}

TEST(Errors, JoinReachesEveryPart) {
  Err a = Err::New("a"), b = Err::New("b"), c = Err::New("c");
  // The empty part leaves no trace in the text: one newline between a and b, no blank line.
  Err j = Join({a, Err(), b});
  EXPECT_EQ(j.Text(), "a\nb");
  EXPECT_THAT(Wrap("w", j), IsErr(a));
  EXPECT_THAT(Wrap("w", j), IsErr(b));
  EXPECT_FALSE(Is(j, c));
  EXPECT_OK(Join({Err(), Err()}));
  EXPECT_TRUE(Is(Join({a}), a));
}

TEST(Errors, AsFindsPayloadThroughWrapping) {
  Err base = Err::New("onder");
  Err rec = Err::WithPayload(Record{"offline"}, "offline: Geen verbinding.", base);
  // The record sits below a wrap and second in a join, so a search that followed only the first
  // branch would miss it.
  Err e = Wrap("stap", Join({Err::New("x"), rec}));
  const Record* r = As<Record>(e);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->code, "offline");
  EXPECT_THAT(e, IsErr(base));
  // The search only goes down: base is the cause beneath the record and does not lead back up to
  // it.
  EXPECT_EQ(As<Record>(base), nullptr);
  EXPECT_EQ(As<int>(e), nullptr);
}

// A Result compares like the std::expected it is: values by value, errors
// by identity, a value never equal to an error.
TEST(Errors, ResultComparisons) {
  Err e = Err::New("weg");
  Result<std::string> a = std::string("x");
  Result<std::string> failed = Fail(e);
  struct Case {
    const char* name;
    bool got;
    bool want;
  };
  // The comparisons are evaluated while the table is built; the loop below only reports the rows
  // that differ.
  const Case cases[] = {
      {"equal values", a == Result<std::string>("x"), true},
      {"other value", a == Result<std::string>("y"), false},
      {"same error", failed == Result<std::string>(Fail(e)), true},
      {"same text, other error", failed == Result<std::string>(Fail(Err::New("weg"))), false},
      {"value and error", a == failed, false},
      {"with a plain value", a == std::string("x"), true},
      {"plain value first", std::string("x") == a, true},
      {"unequal plain value", a != std::string("y"), true},
      {"error with a plain value", failed == std::string("x"), false},
      {"with its error", failed == std::unexpected<Err>(e), true},
      {"value with an error", a == std::unexpected<Err>(e), false},
      {"void ok", Result<void>() == Result<void>(), true},
      {"void ok and error", Result<void>() == Result<void>(Fail(e)), false},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.name;
}

}  // namespace
}  // namespace zelvo
