#include "store_contract.h"

#include <gmock/gmock.h>

#include <vector>

#include "support/matchers.h"

namespace zelvo::secret::testing {
namespace {

using zelvo::testing::IsErr;

// A byte pattern that covers every byte value, NUL included.
std::string everyByte(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 7 + 3) & 0xff);
  return s;
}

TEST_P(StoreContract, SetGetReplaceDelete) {
  const std::string name = "localhost:8443/rt";
  const std::string other = "localhost:8443/rt2";

  EXPECT_THAT(ErrOf(store_->Get(ctx_, name)), IsErr(ErrNotFound));

  ASSERT_OK(store_->Set(ctx_, name, "first"));
  ASSERT_OK(store_->Set(ctx_, other, "other"));
  EXPECT_EQ(store_->Get(ctx_, name).value_or("<error>"), "first");

  ASSERT_OK(store_->Set(ctx_, name, "second"));
  EXPECT_EQ(store_->Get(ctx_, name).value_or("<error>"), "second");
  EXPECT_EQ(store_->Get(ctx_, other).value_or("<error>"), "other");

  ASSERT_OK(store_->Delete(ctx_, name));
  EXPECT_THAT(ErrOf(store_->Get(ctx_, name)), IsErr(ErrNotFound));
  EXPECT_EQ(store_->Get(ctx_, other).value_or("<error>"), "other")
      << "deleting one name took another";
  EXPECT_OK(store_->Delete(ctx_, name)) << "a second delete must succeed";
  EXPECT_OK(store_->Delete(ctx_, other));
}

TEST_P(StoreContract, DeleteOfNeverSetNameSucceeds) {
  EXPECT_OK(store_->Delete(ctx_, "zelvo.example/devkey/never"));
  EXPECT_THAT(ErrOf(store_->Get(ctx_, "zelvo.example/devkey/never")), IsErr(ErrNotFound));
}

TEST_P(StoreContract, ValuesRoundTripAsBytes) {
  struct Case {
    const char* what;
    std::string value;
  };
  const std::vector<Case> cases = {
      {"empty", ""},
      {"one NUL", std::string(1, '\0')},
      {"NUL inside and at the end", std::string("a\0b\0", 4)},
      {"every byte value", everyByte(256)},
      {"high bytes that are not UTF-8", "\xff\xfe\x80\xc3"},
      {"the largest value", everyByte(16384)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_OK(store_->Set(ctx_, "bytes/value", c.value));
    auto got = store_->Get(ctx_, "bytes/value");
    ASSERT_OK(got);
    EXPECT_EQ(got->size(), c.value.size());
    EXPECT_TRUE(*got == c.value);
  }
  EXPECT_OK(store_->Delete(ctx_, "bytes/value"));
}

TEST_P(StoreContract, SizeRule) {
  ASSERT_OK(store_->Set(ctx_, "size/rule", "kept"));

  EXPECT_THAT(store_->Set(ctx_, "size/rule", std::string(16385, 'x')), IsErr(ErrTooLarge));
  EXPECT_EQ(store_->Get(ctx_, "size/rule").value_or("<error>"), "kept")
      << "a refused value replaced the old one";

  EXPECT_THAT(store_->Set(ctx_, "size/new", std::string(16385, 'x')), IsErr(ErrTooLarge));
  EXPECT_THAT(ErrOf(store_->Get(ctx_, "size/new")), IsErr(ErrNotFound));

  // The name is checked before the size.
  EXPECT_THAT(store_->Set(ctx_, "Size/Rule", std::string(16385, 'x')), IsErr(ErrInvalidName));

  EXPECT_OK(store_->Set(ctx_, "size/rule", std::string(16384, 'x')));
  EXPECT_EQ(store_->Get(ctx_, "size/rule").value_or("").size(), 16384u);
  EXPECT_OK(store_->Delete(ctx_, "size/rule"));
}

TEST_P(StoreContract, EveryOperationRejectsInvalidNames) {
  for (const std::string& name : std::vector<std::string>{"", "Localhost/rt", "a//b", "/rt", "rt/",
                                                          "a/../b", std::string(201, 'a')}) {
    SCOPED_TRACE("name \"" + name + "\"");
    EXPECT_THAT(ErrOf(store_->Get(ctx_, name)), IsErr(ErrInvalidName));
    EXPECT_THAT(store_->Set(ctx_, name, "v"), IsErr(ErrInvalidName));
    EXPECT_THAT(store_->Delete(ctx_, name), IsErr(ErrInvalidName));
  }
}

TEST_P(StoreContract, ValuesAreCopies) {
  std::string input = "secret-value";
  ASSERT_OK(store_->Set(ctx_, "copy/test", input));
  input.assign(input.size(), 'X');  // the caller wipes its buffer after Set

  auto got = store_->Get(ctx_, "copy/test");
  ASSERT_OK(got);
  EXPECT_EQ(*got, "secret-value");
  got->assign(got->size(), 'Y');  // the caller wipes what Get gave it

  EXPECT_EQ(store_->Get(ctx_, "copy/test").value_or("<error>"), "secret-value");
  EXPECT_OK(store_->Delete(ctx_, "copy/test"));
}

TEST_P(StoreContract, IsNotMarkedInsecure) {
  // Neither store is marked: the memory store serves the self-test only.
  EXPECT_FALSE(store_->insecureStore());
}

}  // namespace
}  // namespace zelvo::secret::testing
