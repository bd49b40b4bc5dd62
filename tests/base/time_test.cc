/*
 * Checks Time: reading and printing RFC 3339 text, arithmetic up to the edges of 64-bit seconds
 * and nanoseconds, and reading HTTP dates. Time::Parse makes many of the inputs and Format shows
 * many of the results, so a fault in either can surface in the arithmetic and HTTP date tests as
 * well. Where a sum or difference does not fit, the tests want the limit on that side, not a
 * wrapped value.
 */
#include "base/time.h"
#include "support/matchers.h"

#include <cstdint>

#include <gtest/gtest.h>

namespace zelvo {
namespace {

TEST(Time, RoundTripKeepsOffsetAndDropsZeros) {
  struct Case {
    const char* in;
    const char* out;
  };
  // Trailing zeros of the fraction go (.120 prints as .12, .000 disappears), but the offset prints
  // as it was read. The 1969 row has a fraction before the Unix epoch, where the count of seconds
  // is negative.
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
  // Equality compares the instant alone: 11:30 at +02:00 is 09:30 UTC. Identical tells the two
  // apart.
  EXPECT_EQ(*a, *b);
  EXPECT_FALSE(a->Identical(*b));
  EXPECT_EQ(a->UTC().Format(), "2024-05-01T09:30:00Z");
  EXPECT_EQ(a->FormatMilliUTC(), "2024-05-01T09:30:00.000Z");
}

TEST(Time, RejectsMalformed) {
  // Second 60 is refused here, while ParseHTTPDate takes it and reads it as 59.
  for (const char* s : {"", "2024-05-01", "2024-05-01 09:30:00Z", "2024-05-01T09:30:00", "2024-13-01T00:00:00Z",
                        "2024-02-30T00:00:00Z", "2024-05-01T24:00:00Z", "2024-05-01T09:30:00.Z",
                        "2024-05-01T09:30:00+0200", "2024-05-01T09:30:00Zjunk", "2024-05-01T09:30:60Z"}) {
    EXPECT_FALSE(Time::Parse(s)) << s;
  }
}

TEST(Time, Arithmetic) {
  Time t = Time::FromUnix(100, 999'999'999);
  Time u = t.Add(std::chrono::nanoseconds(2));
  // 999,999,999 + 2 nanoseconds is 1,000,000,001: one second is carried, from 100 to 101, and 1
  // nanosecond is left.
  EXPECT_EQ(u.Unix(), 101);
  EXPECT_EQ(u.Nanosecond(), 1);
  EXPECT_EQ(u.Sub(t).count(), 2);
  EXPECT_LT(t, u);
}

// Differences beyond what nanoseconds hold saturate with the right sign;
// the last ones that fit stay exact.
TEST(Time, UnixNanoRoundTrips) {
  // The job files keep a source's modification time in this form.
  const int64_t cases[] = {0, 1, 999'999'999, 1'000'000'000, 1'714'555'800'123'456'789, -1, -1'000'000'001};
  for (int64_t ns : cases) EXPECT_EQ(Time::FromUnixNano(ns).UnixNano(), ns) << ns;
  auto t = Time::Parse("2024-05-01T11:30:00.5+02:00");
  ASSERT_OK(t);
  // 11:30:00.5 at +02:00 is 09:30:00.5 UTC: 1,714,555,800 seconds and 500,000,000 nanoseconds.
  EXPECT_EQ(t->UnixNano(), 1'714'555'800'500'000'000);
}

TEST(Time, SubSaturatesFarApart) {
  using std::chrono::nanoseconds;
  const Time year1 = *Time::Parse("0001-01-01T00:00:00Z");
  const Time year9999 = *Time::Parse("9999-12-31T23:59:59.999999999Z");
  const Time now = *Time::Parse("2026-12-31T09:00:00Z");
  const int64_t maxSec = nanoseconds::max().count() / 1'000'000'000;  // 9223372036
  const int32_t maxNsec = static_cast<int32_t>(nanoseconds::max().count() % 1'000'000'000);
  // Exactly the largest nanosecond count after the Unix epoch: 9,223,372,036 seconds and
  // 854,775,807 nanoseconds.
  const Time edge = Time::FromUnix(maxSec, maxNsec);
  struct Case {
    const char* name;
    Time a, b;
    nanoseconds want;
  };
  // Zero minus edge is -max, one above min, so it must come out exact and not as the limit. In the
  // row of the whole range even the difference in seconds, nearly 2^64, overflows an int64, so it
  // cannot be subtracted first and checked afterwards.
  const Case cases[] = {
      {"year 1 from now", year1, now, nanoseconds::min()},
      {"now from year 1", now, year1, nanoseconds::max()},
      {"year 9999 from now", year9999, now, nanoseconds::max()},
      {"year 1 from year 9999", year1, year9999, nanoseconds::min()},
      {"the largest that fits", edge, Time::FromUnix(0), nanoseconds::max()},
      {"one past the largest", edge.Add(nanoseconds(1)), Time::FromUnix(0), nanoseconds::max()},
      {"the smallest that fits", Time::FromUnix(0), edge, -nanoseconds::max()},
      {"seconds of the whole range", Time::FromUnix(INT64_MAX - 1), Time::FromUnix(INT64_MIN + 1), nanoseconds::max()},
      {"a second apart", now.Add(std::chrono::seconds(1)), now, nanoseconds(1'000'000'000)},
  };
  for (const auto& c : cases) EXPECT_EQ(c.a.Sub(c.b).count(), c.want.count()) << c.name;
  EXPECT_EQ(edge.Add(nanoseconds(1)).Nanosecond(), maxNsec + 1);  // Add itself stays exact here
  EXPECT_EQ(Time::FromUnix(INT64_MAX - 1).Add(std::chrono::hours(1)).Unix(), INT64_MAX - 1);  // saturates
}

TEST(Time, AddDaysReachesPastWhatNanosecondsHold) {
  const Time now = *Time::Parse("2026-12-31T09:00:00.5+01:00");
  EXPECT_EQ(now.AddDays(30).Format(), "2027-01-30T09:00:00.5+01:00");
  EXPECT_EQ(now.AddDays(-1).Format(), "2026-12-30T09:00:00.5+01:00");
  // 200,000 days are 17,280,000,000 seconds, and 64-bit nanoseconds end near 9,223,372,036.
  EXPECT_EQ(now.AddDays(200000).UTC().Format(), "2574-07-31T08:00:00.5Z");  // 547 years: no duration holds it
  // The seconds stop one short of either end of int64, the same upper limit that Add keeps.
  EXPECT_EQ(now.AddDays(INT64_MAX).Unix(), INT64_MAX - 1);
  EXPECT_EQ(now.AddDays(INT64_MIN).Unix(), INT64_MIN + 1);
  EXPECT_GT(now.AddDays(INT64_MAX), now.AddDays(200000));
}

TEST(HTTPDate, ThreeFormsAndTheCenturyOfTwoDigitYears) {
  // Fixed, because two-digit years are read against it: 50 years ahead ends in March 2075, so 70
  // becomes 2070, while 76 and 94 fall back to 1976 and 1994.
  const Time now = *Time::Parse("2025-03-05T14:30:00Z");
  struct Case {
    const char* in;
    const char* want;  // RFC 3339 in UTC, or nullptr for a refusal
  };
  // The weekday need not fit the date: 1 January 2070 is a Wednesday, yet the row with Thursday is
  // accepted. Its letter case does count, and so does the width of the day: two digits, or in the
  // form without a comma a space before a single digit.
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
    // A refusal holds no Time, so these rows must leave the loop before t is dereferenced.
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
