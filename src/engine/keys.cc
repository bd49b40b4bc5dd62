// Box locks and box keys: one lock per box serialises the operations that
// change it, and the keys of boxes with queued uploads are cached so that
// each uploaded file need not ask the key store again.
#include "base/random.h"
#include "engine/engine.h"
#include "engine/serverconn.h"

namespace zelvo::engine {

std::shared_ptr<std::mutex> Engine::boxLock(const std::string& boxID) {
  MutexLock lk(addMu_);
  auto& l = boxLocks_[boxID];
  if (!l) l = std::make_shared<std::mutex>();
  return l;
}

Result<kistcrypto::BoxKey> Engine::boxKey(const Context& ctx, const std::shared_ptr<server>& srv,
                                          const std::string& boxID) {
  {
    MutexLock lk(mu_);
    if (auto it = keys_.find(boxID); it != keys_.end()) return it->second;
  }
  auto key = srv->keys->Get(ctx, boxID);
  if (!key) return Fail(keyError(key.error()));
  // Asked without mu_: the queue's lock comes after the engine's.
  if (q_ && q_->HasBoxJobs(boxID)) {
    MutexLock lk(mu_);
    if (account_ && !keys_.contains(boxID)) keys_.emplace(boxID, *key);
  }
  return key;
}

void Engine::dropKey(const std::string& boxID) {
  MutexLock lk(mu_);
  auto it = keys_.find(boxID);
  if (it == keys_.end()) return;
  Wipe(it->second.data(), it->second.size());
  keys_.erase(it);
}

}  // namespace zelvo::engine
