// The memory store: private copies of the values under one mutex, wiped
// when replaced, deleted or when the store goes away.
#include <map>
#include <mutex>

#include "base/random.h"
#include "secret/store.h"

namespace zelvo::secret {
namespace {

class MemoryStore final : public Store {
 public:
  ~MemoryStore() override {
    for (auto& [name, value] : values_) Wipe(value);
  }

  Result<std::string> Get(const Context&, std::string_view name) override {
    if (!ValidName(name)) return Fail(ErrInvalidName);
    std::lock_guard lk(mu_);
    auto it = values_.find(name);
    if (it == values_.end()) return Fail(ErrNotFound);
    return std::string(it->second);
  }

  Err Set(const Context&, std::string_view name, std::string_view value) override {
    if (!ValidName(name)) return ErrInvalidName;
    if (value.size() > kMaxValueSize) return ErrTooLarge;
    std::lock_guard lk(mu_);
    auto it = values_.find(name);
    if (it == values_.end()) {
      values_.emplace(std::string(name), std::string(value));
    } else {
      // Wiped first: assigning may move to a larger buffer and free this one.
      Wipe(it->second);
      it->second.assign(value);
    }
    return {};
  }

  Err Delete(const Context&, std::string_view name) override {
    if (!ValidName(name)) return ErrInvalidName;
    std::lock_guard lk(mu_);
    auto it = values_.find(name);
    if (it != values_.end()) {
      Wipe(it->second);
      values_.erase(it);
    }
    return {};
  }

 private:
  std::mutex mu_;
  std::map<std::string, std::string, std::less<>> values_;  // guarded by mu_
};

}  // namespace

std::shared_ptr<Store> NewMemory() { return std::make_shared<MemoryStore>(); }

}  // namespace zelvo::secret
