// A log writer that keeps what it is given in memory, for tests that check
// what was logged. Safe from any thread.
#pragma once

#include <mutex>
#include <string>
#include <string_view>

#include "base/log.h"

namespace zelvo::testing {

class MemoryLog final : public log::Writer {
 public:
  Result<size_t> Write(std::string_view data) override;
  // Everything written so far.
  std::string Text() const;
  // Whether a JSON record with this "msg" was written.
  bool Has(std::string_view msg) const;

 private:
  mutable std::mutex mu_;
  std::string text_;  // guarded by mu_
};

}  // namespace zelvo::testing
