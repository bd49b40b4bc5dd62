// The success matchers of tests/support: they pass on success and, when they
// fail, the message carries the error's text (what ASSERT_FALSE(err) lacks).
#include "support/matchers.h"

#include <expected>
#include <string>

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include "base/errors.h"

namespace zelvo {
namespace {

using ::testing::Gt;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::SizeIs;
using zelvo::testing::IsOk;
using zelvo::testing::IsOkAndHolds;

// The failures are made in functions whose names share nothing with the
// texts, so that a text found in a failure message can only come from the
// printed error, not from the asserted expression.
Err diskError() { return Wrap("opslaan", Err::New("schijf vol")); }
Result<int> failedCount() { return Fail(diskError()); }
Result<int> countOf(int n) { return n; }
Result<void> failedStep() { return Fail(Err::New("verbinding weg")); }
std::expected<std::string, Err> plainFailure() { return std::unexpected(Err::New("geen antwoord")); }

TEST(Matchers, SuccessPasses) {
  EXPECT_OK(Err());
  EXPECT_OK(countOf(3));
  EXPECT_OK(Result<void>());
  EXPECT_OK((std::expected<std::string, Err>("x")));
  ASSERT_OK(Err()) << "never printed";
  EXPECT_THAT(countOf(3), IsOkAndHolds(3));
  EXPECT_THAT(countOf(3), IsOkAndHolds(Gt(2)));
  EXPECT_THAT(Result<std::string>("abc"), IsOkAndHolds(HasSubstr("b")));
  EXPECT_THAT(diskError(), Not(IsOk()));
  EXPECT_THAT(failedCount(), Not(IsOk()));
  EXPECT_THAT(failedCount(), Not(IsOkAndHolds(3)));
  EXPECT_THAT(countOf(4), Not(IsOkAndHolds(3)));
}

TEST(Matchers, FailedAssertOkPrintsTheErrorText) {
  EXPECT_FATAL_FAILURE(ASSERT_OK(diskError()), "opslaan: schijf vol");
  EXPECT_FATAL_FAILURE(ASSERT_OK(failedCount()), "opslaan: schijf vol");
  EXPECT_FATAL_FAILURE(ASSERT_OK(failedStep()) << "bij de tweede poging", "bij de tweede poging");
}

TEST(Matchers, FailedExpectOkPrintsTheErrorText) {
  EXPECT_NONFATAL_FAILURE(EXPECT_OK(diskError()), "opslaan: schijf vol");
  EXPECT_NONFATAL_FAILURE(EXPECT_OK(failedStep()), "verbinding weg");
  EXPECT_NONFATAL_FAILURE(EXPECT_OK(plainFailure()), "geen antwoord");
}

TEST(Matchers, FailedAssertOkStopsTheTest) {
  // A fatal failure returns from the function it is in: the line after it
  // must not run.
  static bool reached;
  reached = false;
  EXPECT_FATAL_FAILURE(
      {
        ASSERT_OK(failedStep());
        reached = true;
      },
      "verbinding weg");
  EXPECT_FALSE(reached);
}

TEST(Matchers, IsOkAndHoldsSaysWhatItGot) {
  EXPECT_NONFATAL_FAILURE(EXPECT_THAT(failedCount(), IsOkAndHolds(3)), "opslaan: schijf vol");
  EXPECT_NONFATAL_FAILURE(EXPECT_THAT(countOf(4), IsOkAndHolds(3)), "ok: 4");
  EXPECT_NONFATAL_FAILURE(EXPECT_THAT(countOf(4), IsOkAndHolds(3)), "holds a value that is equal to 3");
  // The inner matcher's own explanation comes along.
  EXPECT_NONFATAL_FAILURE(EXPECT_THAT(Result<std::string>("abc"), IsOkAndHolds(SizeIs(2))), "whose size 3");
}

TEST(Matchers, ResultsPrintTheirValueOrError) {
  EXPECT_EQ(::testing::PrintToString(countOf(7)), "ok: 7");
  EXPECT_EQ(::testing::PrintToString(failedCount()), "Err(\"opslaan: schijf vol\")");
  EXPECT_EQ(::testing::PrintToString(Result<void>()), "ok");
  EXPECT_EQ(::testing::PrintToString(Err()), "no error");
}

}  // namespace
}  // namespace zelvo
