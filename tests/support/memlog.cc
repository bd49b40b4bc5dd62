#include "support/memlog.h"

namespace zelvo::testing {

Result<size_t> MemoryLog::Write(std::string_view data) {
  std::lock_guard lk(mu_);
  text_.append(data);
  return data.size();
}

std::string MemoryLog::Text() const {
  std::lock_guard lk(mu_);
  return text_;
}

bool MemoryLog::Has(std::string_view msg) const {
  std::lock_guard lk(mu_);
  return text_.find("\"msg\":\"" + std::string(msg) + "\"") != std::string::npos;
}

}  // namespace zelvo::testing
