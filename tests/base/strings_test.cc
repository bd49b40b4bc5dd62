#include "base/strings.h"

#include <optional>

#include <string>

#include <gtest/gtest.h>

namespace zelvo {
namespace {

TEST(Strings, LowerASCIIChangesOnlyASCIILetters) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"", ""},
      {"Mail.Example.NL", "mail.example.nl"},
      {"AZaz09@[]`{", "azaz09@[]`{"},
      // Bytes of UTF-8 text (Ä, İ) stay as they are, whatever the locale.
      {"\xC3\x84\xC4\xB0X", "\xC3\x84\xC4\xB0x"},
  };
  for (const auto& c : cases) EXPECT_EQ(LowerASCII(c.in), c.out) << c.in;
  static_assert(LowerASCII('Q') == 'q' && LowerASCII('[') == '[');
}

TEST(Strings, EqualFold) {
  struct Case {
    std::string_view a, b;
    bool equal;
  };
  const Case cases[] = {
      {"", "", true},
      {"Content-Type", "content-TYPE", true},
      {"Host", "Hos", false},
      {"Host", "Hosts", false},
      {"a@b.nl", "a@c.nl", false},
      // '@' and '`' lie next to 'A' and 'a': only letters fold.
      {"@", "`", false},
      {"\xC3\x84", "\xC3\xA4", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(EqualFold(c.a, c.b), c.equal) << c.a << " ~ " << c.b;
    EXPECT_EQ(EqualFold(c.b, c.a), c.equal) << c.b << " ~ " << c.a;
  }
}

TEST(Strings, TrimSpaceAndTrimOWS) {
  struct Case {
    std::string_view in, space, ows;
  };
  const Case cases[] = {
      {"", "", ""},
      {"  x  ", "x", "x"},
      {"\t a b \t", "a b", "a b"},
      {"\r\n\v\fa\r\n", "a", "\r\n\v\fa\r\n"},
      {" \r a \n ", "a", "\r a \n"},
      {" \t\r\n ", "", "\r\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(TrimSpace(c.in), c.space) << "[" << c.in << "]";
    EXPECT_EQ(TrimOWS(c.in), c.ows) << "[" << c.in << "]";
  }
}

// Strict: a path with a broken escape is refused, never read as something else.
TEST(Strings, PercentDecodeIsStrict) {
  struct Case {
    std::string_view in;
    std::optional<std::string> out;
  };
  const Case cases[] = {
      {"", ""},
      {"/a%2Fb%2fc", "/a/b/c"},
      {"%41%7a", "Az"},
      {"a+b", "a+b"},
      {"%00", std::string(1, '\0')},
      {"%C3%A4", "\xC3\xA4"},
      {"%", std::nullopt},
      {"abc%4", std::nullopt},
      {"%G0", std::nullopt},
      {"%0g", std::nullopt},
      {"%%41", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(PercentDecode(c.in), c.out) << "[" << c.in << "]";
  }
}

// What is kept as it is: the unreserved bytes and the ones asked for, no more.
TEST(Strings, PercentEncodeKeepsUnreservedAndAsked) {
  struct Case {
    std::string_view in, keep, out;
  };
  const Case cases[] = {
      {"aZ09-._~", "", "aZ09-._~"},
      {"a/b c", "", "a%2Fb%20c"},
      {"a/b c", "/", "a/b%20c"},
      {"/x=1&y", "/=", "/x=1%26y"},
      {std::string_view("\0\xff", 2), "", "%00%FF"},
      {"\xc3\xa9", "", "%C3%A9"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(PercentEncode(c.in, c.keep), c.out) << "[" << c.in << "] keep [" << c.keep << "]";
    EXPECT_EQ(PercentDecode(PercentEncode(c.in, c.keep)), std::string(c.in));
  }
}

// A segment that climbs or vanishes anywhere in the path refuses the whole.
TEST(Strings, PlainSegmentsRefusesEmptyDotAndDotDot) {
  struct Case {
    std::string_view in;
    bool plain;
  };
  const Case cases[] = {
      {"a", true},     {"a/b.c/d", true}, {"..a/b..", true}, {"", false},   {"/a", false},     {"a/", false},
      {"a//b", false}, {".", false},      {"a/./b", false},  {"..", false}, {"a/../b", false}, {"a/..", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(PlainSegments(c.in), c.plain) << "[" << c.in << "]";
  }
}

}  // namespace
}  // namespace zelvo
