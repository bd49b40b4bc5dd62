/*
 * Checks JSON in both directions. On the way in, Parse turns text into a Value, refusing bad
 * syntax and excessive nesting, and a Reader then copies known members into a struct's fields,
 * with one error at the end of the chain. On the way out, strings are escaped and repaired to
 * valid UTF-8, and objects keep the order in which their members were set. The tests are mostly
 * tables, traced by their input so that a failing row can be found.
 */
#include "base/json.h"

#include <gtest/gtest.h>

#include "support/matchers.h"

namespace zelvo::json {
namespace {

using zelvo::testing::IsErr;

// The defaults are part of the test: a size of 7 after decoding shows that a missing or null
// member left the field alone.
struct Rec {
  std::string name;
  int64_t size = 7;
  bool flag = false;
  std::vector<std::string> tags{"keep"};
};

// The reader fills r directly as the chain runs, and the verdict comes only from Done. After an
// error the contents of r should not be relied on, which is why the table test compares fields
// only for accepted input.
Err decodeRec(const Value& v, Rec& r, bool strict) {
  return Reader(v, strict).Str("name", r.name).Int("size", r.size).Bool("flag", r.flag).StrList("tags", r.tags).Done();
}

TEST(JsonReader, Rules) {
  struct Case {
    const char* text;
    bool strict;
    bool ok;
    std::string name;
    int64_t size;
  };
  // Numbers must be written as integers: 1e3 is refused although its value is whole, and
  // 9223372036854775808 is 2^63, one more than int64_t holds. A null document counts as an object
  // without members, while an array is a type error.
  const Case cases[] = {
      {R"({"name":"a","size":3})", false, true, "a", 3},
      {R"({"NAME":"b","Size":4})", false, true, "b", 4},             // letter case ignored
      {R"({"Name":"x","name":"exact"})", false, true, "exact", 7},  // exact match wins
      {R"({"name":null,"size":null})", false, true, "", 7},         // null leaves the field
      {R"({"name":"a","extra":1})", false, true, "a", 7},           // lenient: ignored
      {R"({"name":"a","extra":1})", true, false, "", 0},            // strict: refused
      {R"({"NaMe":"a"})", true, true, "a", 7},                      // strict, but known
      {R"({"size":1.5})", false, false, "", 0},
      {R"({"size":1e3})", false, false, "", 0},
      {R"({"size":"3"})", false, false, "", 0},
      {R"({"size":9223372036854775808})", false, false, "", 0},
      {R"([1])", false, false, "", 0},
      {R"(null)", false, true, "", 7},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto v = Parse(c.text);
    ASSERT_TRUE(v);
    Rec r;
    Err e = decodeRec(*v, r, c.strict);
    EXPECT_EQ(!e, c.ok) << e.Text();
    if (c.ok) {
      EXPECT_EQ(r.name, c.name);
      EXPECT_EQ(r.size, c.size);
    }
  }
}

TEST(JsonReader, UnknownAndTypeErrorsAreFixed) {
  Rec r;
  EXPECT_THAT(decodeRec(*Parse(R"({"zzz":1})"), r, true), IsErr(ErrUnknown));
  EXPECT_THAT(decodeRec(*Parse(R"({"flag":1})"), r, false), IsErr(ErrType));
  EXPECT_THAT(ErrOf(Parse("{")), IsErr(ErrSyntax));
  // A complete value followed by anything but white space is a syntax error too.
  EXPECT_THAT(ErrOf(Parse("{} x")), IsErr(ErrSyntax));
}

// Repeats open and close depth times around inner; nested(2, "[", "1", "]") gives [[1]]. An opener
// with two brackets, as in the mixed cases, adds two levels per repeat.
std::string nested(int depth, std::string_view open, std::string_view inner, std::string_view close) {
  std::string s;
  for (int i = 0; i < depth; ++i) s += open;
  s += inner;
  for (int i = 0; i < depth; ++i) s += close;
  return s;
}

// Nesting is refused before a tree is built; only brackets outside strings
// count, so a string full of brackets or escaped quotes is not mistaken
// for depth, and a quote escaped inside a string does not end it.
TEST(JsonParse, NestingBound) {
  struct Case {
    const char* what;
    std::string text;
    bool deep;  // refused for its depth
  };
  // In the escaped backslash case the string ends after one backslash, so the outer bracket plus
  // kMaxDepth more make one too many. The leading closers must not push the count below zero, or
  // they would hide the same excess. That text and the unclosed one are also malformed, yet must
  // report ErrDepth, so the depth check has to come before the syntax check.
  const Case cases[] = {
      {"arrays at the bound", nested(kMaxDepth, "[", "1", "]"), false},
      {"arrays past the bound", nested(kMaxDepth + 1, "[", "1", "]"), true},
      {"objects past the bound", nested(kMaxDepth + 1, "{\"a\":", "1", "}"), true},
      {"mixed at the bound", nested(kMaxDepth / 2, "{\"a\":[", "1", "]}"), false},
      {"mixed past the bound", "[" + nested(kMaxDepth / 2, "{\"a\":[", "1", "]}") + "]", true},
      {"brackets in a string", "[\"" + std::string(1000, '[') + "\"]", false},
      {"escaped quote keeps the string open", "[\"\\\"" + std::string(1000, '{') + "\"]", false},
      {"escaped backslash ends before the quote", "[\"\\\\\"," + nested(kMaxDepth, "[", "", "]") + "]", true},
      {"closers do not buy depth", std::string(1000, ']') + nested(kMaxDepth + 1, "[", "", "]"), true},
      {"1 MiB of [ then ]", nested(1 << 20, "[", "", "]"), true},
      {"4 MiB of [", std::string(4 << 20, '['), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto v = Parse(c.text);
    if (c.deep) {
      EXPECT_THAT(ErrOf(v), IsErr(ErrDepth));
    } else {
      EXPECT_TRUE(v) << ErrOf(v).Text();
    }
  }
}

TEST(JsonEncode, StringBytes) {
  struct Case {
    std::string in;
    std::string out;
  };
  // Only quotes, backslashes and control characters below 0x20 are escaped here; markup
  // characters, U+2028, U+2029 and 0x7f pass through unchanged. The surrogate's three bytes are
  // each invalid, so they yield three replacement characters, not one.
  const Case cases[] = {
      {"<a>&b", "\"<a>&b\""},
      {"\xE2\x80\xA8|\xE2\x80\xA9", "\"\xE2\x80\xA8|\xE2\x80\xA9\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"\n\r\t\x01\x1f", "\"\\n\\r\\t\\u0001\\u001f\""},
      {"\x7f", "\"\x7f\""},
      {"x\xFFy", "\"x\xEF\xBF\xBDy\""},           // each invalid byte replaced
      {"\xC3", "\"\xEF\xBF\xBD\""},              // cut-off sequence
      {"\xED\xA0\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},  // surrogate
      {"\xF0\x9F\x98\x80", "\"\xF0\x9F\x98\x80\""},
  };
  for (const auto& c : cases) {
    std::string out;
    EncodeString(out, c.in);
    EXPECT_EQ(out, c.out);
  }
}

TEST(JsonEncode, CountCodePointsCountsInvalidBytesOneEach) {
  struct Case {
    std::string in;
    size_t n;
  };
  // The counts match what the encoder would write, one replacement per invalid byte. The literal
  // before "A" is split because A is a hex digit and would otherwise be read as part of the \x80
  // escape.
  const Case cases[] = {
      {"", 0},
      {"abc", 3},
      {"\xC3\xA9\xE2\x80\xA8\xF0\x9F\x98\x80", 3},  // 2-, 3- and 4-byte sequences
      {"x\xFFy", 3},
      {"\xE2\x80" "A", 3},    // cut-off sequence: each byte, then the letter
      {"\xED\xA0\x80", 3},     // surrogate
      {"\xC0\xAF", 2},          // overlong
  };
  for (const auto& c : cases) EXPECT_EQ(CountCodePoints(c.in), c.n) << ::testing::PrintToString(c.in);
}

TEST(JsonEncode, OrderedCompactListsNeverNull) {
  Ordered o = Ordered::object();
  o["z"] = 1;
  // An empty list must come out as [], not null, while the missing time below does become null.
  // Setting z before a shows that members are not sorted.
  o["a"] = List(std::vector<int>{}, [](int i) { return i; });
  o["t"] = OptTimeValue(std::nullopt);
  o["s"] = StringList({"x"});
  EXPECT_EQ(Encode(o), R"({"z":1,"a":[],"t":null,"s":["x"]})");
}

}  // namespace
}  // namespace zelvo::json
