// The system store when no Secret Service answers: every operation fails
// with an error that says so, and nothing is kept anywhere else.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "secret/store.h"
#include "support/matchers.h"
#include "support/tempdir.h"

namespace zelvo::secret {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using zelvo::testing::IsErr;

// Points the session bus at a socket that does not exist, for one test.
class NoSessionBus : public ::testing::Test {
 protected:
  void SetUp() override {
    save("DBUS_SESSION_BUS_ADDRESS", savedBus_);
    save("DISPLAY", savedDisplay_);
    ::setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + dir_ / "no-bus").c_str(), 1);
    ::unsetenv("DISPLAY");  // no X11 autolaunch of a bus either
  }
  void TearDown() override {
    restore("DBUS_SESSION_BUS_ADDRESS", savedBus_);
    restore("DISPLAY", savedDisplay_);
  }

 private:
  static void save(const char* var, std::optional<std::string>& into) {
    if (const char* v = std::getenv(var)) into = v;
  }
  static void restore(const char* var, const std::optional<std::string>& v) {
    if (v) {
      ::setenv(var, v->c_str(), 1);
    } else {
      ::unsetenv(var);
    }
  }
  zelvo::testing::TempDir dir_;
  std::optional<std::string> savedBus_, savedDisplay_;
};

TEST_F(NoSessionBus, OperationsFailAndKeepNothing) {
  auto made = NewOS();
  ASSERT_OK(made);
  auto store = *made;
  EXPECT_FALSE(store->insecureStore());
  Context ctx;

  Err set = store->Set(ctx, "localhost:8443/rt", "token");
  const std::string prefix = "Secret Service schrijven: niet bereikbaar: ";
  EXPECT_THAT(set.Text(), StartsWith(prefix));
  EXPECT_GT(set.Text().size(), prefix.size()) << "the bus failure itself belongs in the text";
  EXPECT_THAT(set.Text(), Not(HasSubstr("token"))) << "the value must not appear in an error";

  // Not "not found": callers would take that for a signed-out account.
  auto got = store->Get(ctx, "localhost:8443/rt");
  ASSERT_FALSE(got.has_value()) << "the value was kept outside the Secret Service";
  EXPECT_THAT(got.error().Text(), StartsWith("Secret Service lezen: niet bereikbaar: "));
  EXPECT_FALSE(Is(got.error(), ErrNotFound));

  auto again = NewOS();
  ASSERT_OK(again);
  EXPECT_FALSE((*again)->Get(ctx, "localhost:8443/rt").has_value());

  Err del = store->Delete(ctx, "localhost:8443/rt");
  EXPECT_THAT(del.Text(), StartsWith("Secret Service verwijderen: niet bereikbaar: "));

  // The rules are still checked first, without the bus.
  EXPECT_THAT(store->Set(ctx, "Bad", "v"), IsErr(ErrInvalidName));
  EXPECT_THAT(store->Set(ctx, "ok", std::string(16385, 'v')), IsErr(ErrTooLarge));
}

}  // namespace
}  // namespace zelvo::secret
