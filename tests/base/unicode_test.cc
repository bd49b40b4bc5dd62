/*
 * Checks that NameKey gives names differing only in Unicode composition one key, and keeps other
 * names apart.
 */
#include "base/unicode.h"

#include <gtest/gtest.h>

namespace zelvo {
namespace {

TEST(NameKey, OneKeyForEveryWayANameIsComposed) {
  struct Case {
    const char* name;
    std::string a, b;
    bool same;
  } cases[] = {
      {"composed and decomposed", "caf\xc3\xa9.txt", "cafe\xcc\x81.txt", true},
      {"Angstrom sign and A with ring", "\xe2\x84\xab", "\xc3\x85", true},
      {"plain ASCII", "a.txt", "a.txt", true},
      {"letter case counts", "A.txt", "a.txt", false},
      {"a different accent", "caf\xc3\xa9.txt", "caf\xc3\xa8.txt", false},
      {"not UTF-8 is its own key", "caf\xe9.txt", "caf\xe9.txt", true},
      {"not UTF-8 is not its composed look-alike", "caf\xe9.txt", "caf\xc3\xa9.txt", false},
  };
  for (const auto& c : cases) EXPECT_EQ(NameKey(c.a) == NameKey(c.b), c.same) << c.name;
  // Pins the key itself, not just equality: e with the combining accent (cc 81) becomes the
  // composed c3 a9.
  EXPECT_EQ(NameKey("cafe\xcc\x81.txt"), "caf\xc3\xa9.txt");
}

}  // namespace
}  // namespace zelvo
