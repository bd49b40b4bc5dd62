// Box key stores: where a box's key lives, never on the service. Normally
// one small file per box in the user's OneDrive app folder; against a
// development service, the secret store under names scoped to its host.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/errors.h"
#include "base/time.h"
#include "graph/frame.h"
#include "kistcrypto/kistcrypto.h"
#include "net/http.h"
#include "secret/store.h"

namespace zelvo::graph {

extern const Err ErrInvalidBoxID;   // "graph: ongeldig pakket-id"
extern const Err ErrNoKey;          // "graph: geen sleutel voor dit pakket"
extern const Err ErrUnreadableKey;  // "graph: de opgeslagen sleutel is onleesbaar"

struct StoredKey {
  std::string BoxID;
  Time Modified;  // when the key was last written; zero when unknown

  friend bool operator==(const StoredKey&, const StoredKey&) = default;
};

// Every operation tests the box id first (ErrInvalidBoxID). Other failures
// are the errors above, kistcrypto::ErrInvalidKey for a key Put refuses,
// a graph Error, or the secret store's errors.
class KeyStore {
 public:
  virtual ~KeyStore() = default;
  virtual Result<kistcrypto::BoxKey> Get(const Context& ctx, std::string_view boxID) = 0;
  virtual Result<std::vector<StoredKey>> List(const Context& ctx) = 0;
  // Creates or replaces. The key must be 32 bytes, not all zero.
  virtual Err Put(const Context& ctx, std::string_view boxID, std::span<const uint8_t> key) = 0;
  // Removing a key that is not there succeeds.
  virtual Err Remove(const Context& ctx, std::string_view boxID) = 0;
};

// The OneDrive store: "boxes/<id>.key" in the app folder, through Graph with
// `tokens` (bound to the "graph" resource). No `hc` means the shared
// transport. Stateless; safe for any number of threads.
std::shared_ptr<KeyStore> NewOneDrive(TokenFunc tokens, std::shared_ptr<net::Transport> hc,
                                      tuning t = KeyStoreTuning);

// The development store over `store`, for the service host `host`
// (lower-cased, with ":port" when the address has one): the key of a box
// under host + "/devkey/" + id, and an index of them under host + "/devkeys".
// No `clock` means the system clock.
std::shared_ptr<KeyStore> NewSecretKeys(std::shared_ptr<secret::Store> store, std::string_view host,
                                        std::function<Time()> clock = {});

}  // namespace zelvo::graph
