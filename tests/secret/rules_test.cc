/*
 * Checks the name rule and the fixed error values through plain calls, without making a store.
 * Both tests walk a table with EXPECT checks, so a failing row does not hide the ones after it.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "secret/store.h"

namespace zelvo::secret {
namespace {

TEST(ValidName, Table) {
  struct Case {
    std::string name;
    bool valid;
  };
  // The length limit counts bytes: 200 pass, 201 do not. The row of 199 letters plus a slash is
  // exactly 200 bytes, so it fails for its empty last segment, not its length. The row with a NUL
  // passes its length, 10, since a plain literal would end at "local".
  const std::vector<Case> cases = {
      {"", false},
      {std::string(200, 'a'), true},
      {std::string(201, 'a'), false},
      {std::string(199, 'a') + "/", false},
      {"localhost:8443/rt", true},
      {"zelvo.example/rt", true},
      {"zelvo.example/devkey/0b6f3c2e-8a1d-4f7b-9c3e-2d5a6b7c8d9e", true},
      {"a-b_c.d:e/0-9", true},
      {"a", true},
      // one bad byte each
      {"Localhost/rt", false},
      {"local host/rt", false},
      {"localhost/rt\n", false},
      {std::string("local\0host", 10), false},
      {"zelvo+example/rt", false},
      {"zelvo\\example", false},
      {"caf\xc3\xa9/rt", false},
      // segments
      {"a//b", false},
      {"/rt", false},
      {"rt/", false},
      {"/", false},
      {".", false},
      {"..", false},
      {"a/./b", false},
      {"a/../b", false},
      {"a/..", false},
      {"./a", false},
      {"a/...", true},
      {"a/.b", true},
      {"..a/b..", true},
  };
  for (const auto& c : cases) {
    // The byte count exposes a NUL or newline that the printed name hides.
    EXPECT_EQ(ValidName(c.name), c.valid)
        << "name \"" << c.name << "\" (" << c.name.size() << " bytes)";
  }
}

TEST(Errors, TextsAndIdentity) {
  const std::vector<std::pair<Err, std::string>> cases = {
      {ErrInvalidName, "secret: ongeldige naam"},
      {ErrNotFound, "secret: niet gevonden"},
      {ErrTooLarge, "secret: waarde is te groot"},
      {ErrNoSystemStore, "secret: geen sleutelopslag op dit systeem"},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(cases[i].first.Text(), cases[i].second);
    // Callers must still recognise an error after Wrap has put context around it.
    EXPECT_TRUE(Is(Wrap("stap", cases[i].first), cases[i].first)) << cases[i].second;
    for (size_t j = 0; j < cases.size(); ++j) {
      // Each pair is compared in both orders, so a one-sided match fails too.
      if (i != j) {
        EXPECT_FALSE(Is(cases[i].first, cases[j].first))
            << cases[i].second << " / " << cases[j].second;
      }
    }
  }
}

}  // namespace
}  // namespace zelvo::secret
