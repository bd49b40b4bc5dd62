/*
 * Checks the URL and standard base64 codecs: each decoder must read back what its own encoder
 * writes, and refuse the other form's alphabet and padding.
 */
#include "base/base64.h"

#include <gtest/gtest.h>

#include "support/matchers.h"

namespace zelvo::base64 {
namespace {

using zelvo::testing::IsErr;

TEST(Base64, RoundTripsAllLengths) {
  std::string data;
  // The check runs before the append, so lengths 0 to 39 are tried, covering each remainder modulo
  // 3.
  for (int n = 0; n < 40; ++n) {
    auto u = DecodeURL(EncodeURL(data));
    auto s = DecodeStd(EncodeStd(data));
    ASSERT_TRUE(u && s) << n;
    EXPECT_EQ(*u, data);
    EXPECT_EQ(*s, data);
    data += static_cast<char>(n * 37 + 250);
  }
  // The bits 111110 111111 1111 give symbols 62, 63 and, filled up with two zero bits, 60: the two
  // symbols that differ between the alphabets, then 8.
  EXPECT_EQ(EncodeURL(std::string("\xfb\xff")), "-_8");
  EXPECT_EQ(EncodeStd(std::string("\xfb\xff")), "+/8=");
}

TEST(Base64, StrictDecoding) {
  struct Case {
    const char* text;
    bool url;
    bool ok;
  };
  const Case cases[] = {
      {"-_8", true, true},
      {"-_9", true, false},   // unused low bits set
      {"-_8=", true, false},  // padding
      {"+/8", true, false},   // standard alphabet
      {"A", true, false},     // dangling symbol
      {"AB CD", true, false},
      {"+/8=", false, true},
      {"+/8", false, false},   // padding required
      {"+/9=", false, false},  // unused bits
      {"-_8=", false, false},
  };
  for (const auto& c : cases) {
    auto r = c.url ? DecodeURL(c.text) : DecodeStd(c.text);
    EXPECT_EQ(bool(r), c.ok) << c.text;
    if (!r) {
      EXPECT_THAT(r, IsErr(ErrInvalid));
    }
  }
  // A line break is refused by default; with the second argument true, CR and LF are skipped.
  EXPECT_FALSE(DecodeURL("-_\n8"));
  EXPECT_EQ(*DecodeURL("-_\r\n8", true), std::string("\xfb\xff"));
}

}  // namespace
}  // namespace zelvo::base64
