// A box key that is overwritten with zeros when it leaves scope, so that
// every return path of an operation leaves no copy of it behind.
#pragma once

#include <span>

#include "base/random.h"
#include "kistcrypto/kistcrypto.h"

namespace zelvo::engine {

class scopedKey {
 public:
  // Takes the key over: `from` is wiped.
  explicit scopedKey(kistcrypto::BoxKey& from) : key_(from) { Wipe(from.data(), from.size()); }
  ~scopedKey() { Wipe(key_.data(), key_.size()); }
  scopedKey(const scopedKey&) = delete;
  scopedKey& operator=(const scopedKey&) = delete;

  const kistcrypto::BoxKey& get() const { return key_; }
  std::span<const uint8_t> bytes() const { return key_; }

 private:
  kistcrypto::BoxKey key_;
};

}  // namespace zelvo::engine
