// Launch arguments: which launches give a link, which give paths, and
// which are refused as a whole.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "launch/launch.h"
#include "support/matchers.h"

namespace zelvo::launch {
namespace {

using zelvo::testing::IsErr;

const std::string kLink = "durizud://v1/sp/eyJ2IjoxfQ";

// Gives `n` distinct absolute paths, /data/f0 upwards, so removing repeats drops none and the
// count that goes in must come out.
std::vector<std::string> manyPaths(size_t n) {
  std::vector<std::string> out;
  for (size_t i = 0; i < n; i++) out.push_back("/data/f" + std::to_string(i));
  return out;
}

struct ParseCase {
  std::string name;
  std::vector<std::string> args;
  // When true, `link` and `paths` are not compared and stay empty in the table.
  bool refused;
  std::string link;
  std::vector<std::string> paths;

  // GoogleTest finds this by argument lookup and prints the case's name instead of its raw bytes.
  friend void PrintTo(const ParseCase& c, std::ostream* os) { *os << c.name; }
};

class ParseTable : public ::testing::TestWithParam<ParseCase> {};

TEST_P(ParseTable, GivesLinkPathsOrRefusal) {
  const ParseCase& c = GetParam();
  auto got = parse(c.args);
  if (c.refused) {
    // The message is evaluated only when the assertion fails, that is when `got` holds a value, so
    // reading through it here is valid.
    ASSERT_FALSE(got) << "link=" << got->link << " paths=" << got->paths.size();
    EXPECT_THAT(got, IsErr(ErrArgs));
    EXPECT_EQ(got.error().Text(), "launch: ongeldige argumenten");
    return;
  }
  ASSERT_OK(got);
  EXPECT_EQ(got->link, c.link);
  EXPECT_EQ(got->paths, c.paths);
}

// The names become part of the test names, so they must be unique and free of spaces and
// punctuation. NulInside passes its length, 4, because a string built from the bare literal would
// end at the NUL and become the valid path "/a".
INSTANTIATE_TEST_SUITE_P(
    Launches, ParseTable,
    ::testing::Values(
        ParseCase{"Nothing", {}, false, "", {}},
        ParseCase{"OnlyOptions", {"-psn_0_12345", "--foreground"}, false, "", {}},
        ParseCase{"OptionThenPath", {"-psn_0_1", "/home/anna/a.pdf"}, false, "", {"/home/anna/a.pdf"}},
        ParseCase{"RepeatsKeepFirstPlace", {"/a", "/b", "/a", "/c", "/b"}, false, "", {"/a", "/b", "/c"}},
        ParseCase{"LinkAlone", {kLink}, false, kLink, {}},
        ParseCase{"LinkWithCapitalScheme", {"DURIZUD://v1/sp/x"}, false, "DURIZUD://v1/sp/x", {}},
        ParseCase{"LinkAfterOption", {"-x", kLink}, false, kLink, {}},
        // Eight bytes make a link (the engine judges its form later);
        // seven are a relative path.
        ParseCase{"BareSchemeIsALink", {"durizud:"}, false, "durizud:", {}},
        ParseCase{"ShortTextIsAPath", {"durizud"}, true, "", {}},
        ParseCase{"LinkWithPath", {kLink, "/a"}, true, "", {}},
        ParseCase{"PathWithCapitalLink", {"/a", "Durizud://v1/sp/x"}, true, "", {}},
        ParseCase{"TwoLinks", {kLink, kLink}, true, "", {}},
        ParseCase{"RelativeAmongAbsolute", {"/a", "b/c"}, true, "", {}},
        ParseCase{"EmptyArgument", {"/a", ""}, true, "", {}},
        ParseCase{"NulInside", {std::string("/a\0b", 4)}, true, "", {}},
        ParseCase{"ExactlyTheLimit", manyPaths(1000), false, "", manyPaths(1000)},
        ParseCase{"OneOverTheLimit", manyPaths(1001), true, "", {}}),
    [](const auto& info) { return info.param.name; });

// The limit counts the arguments as given, before repeats are removed, and
// options do not count.
TEST(Parse, LimitCountsArgumentsNotOptions) {
  // Without repeats these 1001 arguments would be a single path, yet they are refused.
  std::vector<std::string> args(1001, "/same");
  EXPECT_FALSE(parse(args));
  std::vector<std::string> withOptions = manyPaths(1000);
  // Now 1003 arguments, but only 1000 of them count, which is exactly the limit.
  withOptions.insert(withOptions.begin(), {"-a", "-b", "-c"});
  auto got = parse(withOptions);
  ASSERT_OK(got);
  EXPECT_EQ(got->paths.size(), 1000u);
}

TEST(Parse, UsesTheGivenAbsoluteTest) {
  // "C:\a.txt" passes with its colon in second place; "/a" fails, being only two characters long.
  // The table above accepts "/a" under the default test, so its refusal here shows that the given
  // test replaces the default instead of adding to it.
  auto windowsLike = [](std::string_view p) { return p.size() > 2 && p[1] == ':'; };
  auto got = parse({"C:\\a.txt", "D:\\b.txt"}, windowsLike);
  ASSERT_OK(got);
  EXPECT_EQ(got->paths, (std::vector<std::string>{"C:\\a.txt", "D:\\b.txt"}));
  EXPECT_FALSE(parse({"/a"}, windowsLike));
}

// The scheme must stand at the very start, in upper or lower case, with its colon. "durizud/x" is
// long enough but lacks the colon, and "xdurizud:" has the scheme one character too late.
TEST(Parse, HandoffLinkTest) {
  struct {
    std::string text;
    bool link;
  } cases[] = {
      {"durizud:x", true}, {"DuRiZuD:x", true}, {"durizud:", true},  {"durizud", false},
      {"durizud/x", false}, {"xdurizud:", false}, {"", false},       {"/durizud:x", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsHandoffLink(c.text), c.link) << c.text;
}

}  // namespace
}  // namespace zelvo::launch
