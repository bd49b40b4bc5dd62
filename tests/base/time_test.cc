#include "base/time.h"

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
    ASSERT_TRUE(t) << c.in;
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

}  // namespace
}  // namespace zelvo
