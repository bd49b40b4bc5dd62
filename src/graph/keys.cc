#include <algorithm>

#include "base/random.h"
#include "base/strings.h"
#include "graph/internal.h"
#include "graph/keystore.h"

namespace zelvo::graph {

const Err ErrInvalidBoxID = Err::New("graph: ongeldig pakket-id");
const Err ErrNoKey = Err::New("graph: geen sleutel voor dit pakket");
const Err ErrUnreadableKey = Err::New("graph: de opgeslagen sleutel is onleesbaar");

bool validBoxID(std::string_view id) { return IsLowerUUID(id); }

Result<std::string> keyText(std::span<const uint8_t> key) {
  if (key.size() != kistcrypto::KeySize) return Fail(kistcrypto::ErrInvalidKey);
  kistcrypto::BoxKey k;
  std::copy(key.begin(), key.end(), k.begin());
  std::string text = kistcrypto::EncodeKey(k);
  Wipe(k);
  // The same test a reader makes, so that nothing is stored that cannot be read back.
  auto back = kistcrypto::DecodeKey(text);
  if (!back) {
    Wipe(text);
    return Fail(kistcrypto::ErrInvalidKey);
  }
  Wipe(*back);
  return text;
}

Result<kistcrypto::BoxKey> keyFrom(std::string_view stored) {
  auto key = kistcrypto::DecodeKey(TrimSpace(stored));
  if (!key) return Fail(ErrUnreadableKey);
  return key;
}

}  // namespace zelvo::graph
