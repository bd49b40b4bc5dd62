// The random texts of a sign-in (state, nonce, PKCE verifier), the S256
// challenge and the nonce inside the returned id token.
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <vector>

#include "auth/internal.h"
#include "base/base64.h"
#include "base/json.h"
#include "base/random.h"

namespace zelvo::auth {

const Err ErrIDToken = Err::New("auth: id-token onleesbaar");

// The raw bytes are wiped once encoded; 32 of them would give 43 characters.
Result<std::string> randomText(size_t n) {
  std::vector<uint8_t> b(n);
  if (Err err = RandomBytes(b)) return Fail(err);
  std::string s = base64::EncodeURL(b);
  Wipe(b);
  return s;
}

// The 32-byte digest encodes to 43 characters, whatever the length of the verifier.
std::string challengeS256(std::string_view verifier) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(verifier.data(), verifier.size(), md, &n, EVP_sha256(), nullptr);
  return base64::EncodeURL(std::span<const uint8_t>(md, n));
}

Result<std::string> idTokenNonce(std::string_view idToken) {
  size_t a = idToken.find('.');
  if (a == std::string_view::npos) return Fail(ErrIDToken);
  size_t b = idToken.find('.', a + 1);
  // Exactly three parts: a second dot must exist and a third must not.
  if (b == std::string_view::npos || idToken.find('.', b + 1) != std::string_view::npos) return Fail(ErrIDToken);
  std::string_view middle = idToken.substr(a + 1, b - a - 1);
  while (!middle.empty() && middle.back() == '=') middle.remove_suffix(1);
  auto payload = base64::DecodeURL(middle);
  if (!payload) return Fail(ErrIDToken);
  auto v = json::Parse(*payload);
  if (!v) return Fail(ErrIDToken);
  std::string nonce;
  // Done returns an error, so a true result is the failure.
  if (json::Reader(*v).Str("nonce", nonce).Done()) return Fail(ErrIDToken);
  return nonce;
}

// The sizes are compared first because CRYPTO_memcmp reads a.size() bytes of both texts. A
// difference in length therefore returns at once; only the comparison of the contents takes
// constant time.
bool constantTimeEqual(std::string_view a, std::string_view b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace zelvo::auth
