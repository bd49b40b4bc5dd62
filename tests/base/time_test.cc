#include "base/time.h"
#include "support/matchers.h"

#include <gtest/gtest.h>

namespace zelvo {
namespace {

TEST(Time, RoundTripKeepsOffsetAndDropsZeros) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"2024-05-01T09:30:00Z", "2024-05-01T09:30:00Z"},
      {"2024-05-01T09:30:00.000Z", "2024-05-01T09:30:00Z"},
      {"2024-05-01T09:30:00.120Z", "2024-05-01T09:30:00.12Z"},
      {"2024-05-01T09:30:00.123456789+02:00", "2024-05-01T09:30:00.123456789+02:00"},
      {"2024-12-31T23:59:59.5-05:30", "2024-12-31T23:59:59.5-05:30"},
      {"1969-12-31T23:59:59.9Z", "1969-12-31T23:59:59.9Z"},
      {"0001-01-01T00:00:00Z", "0001-01-01T00:00:00Z"},
  };
  for (const auto& c : cases) {
    auto t = Time::Parse(c.in);
    ASSERT_OK(t) << c.in;
    EXPECT_EQ(t->Format(), c.out);
  }
  EXPECT_TRUE(Time().IsZero());
  EXPECT_EQ(Time().Format(), "0001-01-01T00:00:00Z");
}

TEST(Time, SameInstantInTwoOffsets) {
  auto a = Time::Parse("2024-05-01T11:30:00+02:00");
  auto b = Time::Parse("2024-05-01T09:30:00Z");
  ASSERT_TRUE(a && b);
  EXPECT_EQ(*a, *b);
  EXPECT_FALSE(a->Identical(*b));
  EXPECT_EQ(a->UTC().Format(), "2024-05-01T09:30:00Z");
  EXPECT_EQ(a->FormatMilliUTC(), "2024-05-01T09:30:00.000Z");
}

TEST(Time, RejectsMalformed) {
  for (const char* s : {"", "2024-05-01", "2024-05-01 09:30:00Z", "2024-05-01T09:30:00", "2024-13-01T00:00:00Z",
                        "2024-02-30T00:00:00Z", "2024-05-01T24:00:00Z", "2024-05-01T09:30:00.Z",
                        "2024-05-01T09:30:00+0200", "2024-05-01T09:30:00Zjunk", "2024-05-01T09:30:60Z"}) {
    EXPECT_FALSE(Time::Parse(s)) << s;
  }
}

TEST(Time, Arithmetic) {
  Time t = Time::FromUnix(100, 999'999'999);
  Time u = t.Add(std::chrono::nanoseconds(2));
  EXPECT_EQ(u.Unix(), 101);
  EXPECT_EQ(u.Nanosecond(), 1);
  EXPECT_EQ(u.Sub(t).count(), 2);
  EXPECT_LT(t, u);
}

TEST(HTTPDate, ThreeFormsAndTheCenturyOfTwoDigitYears) {
  const Time now = *Time::Parse("2025-03-05T14:30:00Z");
  struct Case {
    const char* in;
    const char* want;  // RFC 3339 in UTC, or nullptr for a refusal
  };
  const Case cases[] = {
      {"Sun, 06 Nov 1994 08:49:37 GMT", "1994-11-06T08:49:37Z"},
      {"Sunday, 06-Nov-94 08:49:37 GMT", "1994-11-06T08:49:37Z"},
      {"Sun Nov  6 08:49:37 1994", "1994-11-06T08:49:37Z"},
      {"Wed Nov 16 08:49:37 1994", "1994-11-16T08:49:37Z"},
      {"Thursday, 01-Jan-70 00:00:00 GMT", "2070-01-01T00:00:00Z"},  // within 50 years ahead
      {"Friday, 01-Jan-76 00:00:00 GMT", "1976-01-01T00:00:00Z"},    // beyond: the century before
      {"Tue, 31 Dec 2024 23:59:60 GMT", "2024-12-31T23:59:59Z"},
      {"sun, 06 Nov 1994 08:49:37 GMT", nullptr},
      {"Sun, 06 Nov 1994 08:49:37 UTC", nullptr},
      {"Sun, 6 Nov 1994 08:49:37 GMT", nullptr},
      {"Sun, 31 Feb 1994 08:49:37 GMT", nullptr},
      {"Sun, 06 Nov 1994 24:00:00 GMT", nullptr},
      {"Sun, 06 Nov 1994 08:49:37 GMT ", nullptr},
      {"Sun Nov 6 08:49:37 1994", nullptr},
      {"", nullptr},
      {"7", nullptr},
  };
  for (const auto& c : cases) {
    auto t = ParseHTTPDate(c.in, now);
    if (c.want == nullptr) {
      EXPECT_FALSE(t) << c.in;
      continue;
    }
    ASSERT_OK(t) << c.in;
    EXPECT_EQ(t->Format(), c.want) << c.in;
  }
}

}  // namespace
}  // namespace zelvo
