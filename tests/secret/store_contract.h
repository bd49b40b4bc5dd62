// What every Store must do, run against each implementation: the memory
// store here, the Secret Service store under a private keyring.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "secret/store.h"

namespace zelvo::secret::testing {

struct StoreMaker {
  std::string label;
  std::function<std::shared_ptr<Store>()> make;
};

class StoreContract : public ::testing::TestWithParam<StoreMaker> {
 protected:
  void SetUp() override {
    store_ = GetParam().make();
    ASSERT_NE(store_, nullptr);
  }
  std::shared_ptr<Store> store_;
  Context ctx_;
};

inline void PrintTo(const StoreMaker& m, std::ostream* os) { *os << m.label; }

inline std::string MakerLabel(const ::testing::TestParamInfo<StoreMaker>& info) {
  return info.param.label;
}

}  // namespace zelvo::secret::testing
