// The development key store: box keys in the secret store under names
// scoped to the service host, and an index of them with the time of each
// one's last Put, since the secret store cannot list its names.
#include <map>
#include <mutex>
#include <utility>

#include "base/json.h"
#include "base/random.h"
#include "base/strings.h"
#include "graph/internal.h"
#include "graph/keystore.h"

namespace zelvo::graph {

namespace {

class secretKeys final : public KeyStore {
 public:
  secretKeys(std::shared_ptr<secret::Store> store, std::string host, std::function<Time()> clock)
      : store_(std::move(store)), host_(std::move(host)), clock_(std::move(clock)) {}

  Result<kistcrypto::BoxKey> Get(const Context& ctx, std::string_view boxID) override {
    if (!validBoxID(boxID)) return Fail(ErrInvalidBoxID);
    // Only the key's own name: no need to wait for the index's lock.
    auto v = store_->Get(ctx, keyName(boxID));
    if (!v) return Fail(Is(v.error(), secret::ErrNotFound) ? ErrNoKey : v.error());
    auto key = keyFrom(*v);
    Wipe(*v);
    return key;
  }

  Result<std::vector<StoredKey>> List(const Context& ctx) override {
    // A read alone needs no lock: the index is one secret, written whole.
    // So a list never waits behind a Put or Remove that waits for the user
    // (the system store's unlock prompt).
    auto idx = readIndex(ctx);
    if (!idx) return Fail(idx.error());
    std::vector<StoredKey> keys;
    for (const auto& [id, modified] : *idx) {  // std::map: ascending byte order
      if (validBoxID(id)) keys.push_back({id, modified});
    }
    return keys;
  }

  Err Put(const Context& ctx, std::string_view boxID, std::span<const uint8_t> key) override {
    if (!validBoxID(boxID)) return ErrInvalidBoxID;
    auto text = keyText(key);
    if (!text) return text.error();
    std::lock_guard lk(mu_);
    Err err = store_->Set(ctx, keyName(boxID), *text);
    Wipe(*text);
    if (err) return err;
    auto idx = readIndexLocked(ctx);
    if (!idx) return idx.error();
    (*idx)[std::string(boxID)] = Time::FromUnix(clock_().Unix());
    return writeIndexLocked(ctx, *idx);
  }

  Err Remove(const Context& ctx, std::string_view boxID) override {
    if (!validBoxID(boxID)) return ErrInvalidBoxID;
    std::lock_guard lk(mu_);
    if (Err err = store_->Delete(ctx, keyName(boxID))) return err;
    auto idx = readIndexLocked(ctx);
    if (!idx) return idx.error();
    if (idx->erase(std::string(boxID)) == 0) return {};
    return writeIndexLocked(ctx, *idx);
  }

 private:
  using index = std::map<std::string, Time>;

  std::string keyName(std::string_view boxID) const { return host_ + "/devkey/" + std::string(boxID); }
  std::string indexName() const { return host_ + "/devkeys"; }

  // A missing or damaged index reads as empty, so that it never blocks a
  // Put: the next write replaces it.
  Result<index> readIndexLocked(const Context& ctx) { return readIndex(ctx); }
  Result<index> readIndex(const Context& ctx) {
    auto v = store_->Get(ctx, indexName());
    if (!v) {
      if (Is(v.error(), secret::ErrNotFound)) return index{};
      return Fail(v.error());
    }
    auto doc = json::Parse(*v);
    if (!doc || !doc->is_object()) return index{};
    index idx;
    for (const auto& [id, when] : doc->items()) {
      if (!when.is_string()) return index{};
      auto t = Time::Parse(when.get<std::string>());
      if (!t) return index{};
      idx[id] = *t;
    }
    return idx;
  }

  Err writeIndexLocked(const Context& ctx, const index& idx) {
    json::Ordered doc = json::Ordered::object();
    for (const auto& [id, when] : idx) doc[id] = when.Format();
    return store_->Set(ctx, indexName(), json::Encode(doc));
  }

  const std::shared_ptr<secret::Store> store_;
  const std::string host_;
  const std::function<Time()> clock_;
  std::mutex mu_;  // held across each read, change and rewrite of the index
};

}  // namespace

std::shared_ptr<KeyStore> NewSecretKeys(std::shared_ptr<secret::Store> store, std::string_view host,
                                        std::function<Time()> clock) {
  std::string h(host);
  for (char& c : h) c = LowerASCII(c);
  if (!clock) clock = [] { return Time::Now(); };
  return std::make_shared<secretKeys>(std::move(store), std::move(h), std::move(clock));
}

}  // namespace zelvo::graph
