#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "store_contract.h"
#include "support/matchers.h"

namespace zelvo::secret::testing {
namespace {

INSTANTIATE_TEST_SUITE_P(Memory, StoreContract,
                         ::testing::Values(StoreMaker{"memory", [] { return NewMemory(); }}),
                         MakerLabel);

TEST(MemoryStore, StoresAreSeparate) {
  auto a = NewMemory();
  auto b = NewMemory();
  Context ctx;
  ASSERT_OK(a->Set(ctx, "host/rt", "a"));
  EXPECT_THAT(ErrOf(b->Get(ctx, "host/rt")), zelvo::testing::IsErr(ErrNotFound));
}

// Many threads on one store, each on its own name plus one shared name:
// every thread reads back its own value, and the shared name holds one of
// the values written (the sanitizer builds catch unguarded map work).
TEST(MemoryStore, ConcurrentCalls) {
  auto store = NewMemory();
  Context ctx;
  std::vector<std::jthread> threads;
  std::vector<int> failures(8, 0);
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      const std::string own = "thread/" + std::to_string(t);
      for (int i = 0; i < 200; ++i) {
        const std::string v = std::to_string(t) + ":" + std::to_string(i);
        if (store->Set(ctx, own, v) || store->Set(ctx, "shared", v)) ++failures[t];
        if (store->Get(ctx, own).value_or("") != v) ++failures[t];
        if (i % 3 == 0 && store->Delete(ctx, own)) ++failures[t];
      }
    });
  }
  threads.clear();
  for (int t = 0; t < 8; ++t) EXPECT_EQ(failures[t], 0) << "thread " << t;
  auto shared = store->Get(ctx, "shared");
  ASSERT_OK(shared);
  EXPECT_TRUE(shared->ends_with(":199")) << *shared;
}

}  // namespace
}  // namespace zelvo::secret::testing
