// Building blocks of the seal format, shared by its source files and its
// tests; not for other modules.
#pragma once

#include <openssl/evp.h>

#include <array>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "kistcrypto/kistcrypto.h"

namespace zelvo::kistcrypto {

inline constexpr size_t ChunkAADSize = 60;
inline constexpr size_t ManifestAADSize = 54;

// 32 bytes and not all zero.
bool validBoxKey(std::span<const uint8_t> key);

// HKDF-SHA-256 of a box key with a 32-byte zero salt and `info`, 32 bytes out.
Result<Key> derive(std::span<const uint8_t> boxKey, std::string_view info);

// One AES-256-GCM context (12-byte nonce, 16-byte tag) set up for one
// direction. Made fresh for every call; freeing it clears the key schedule.
class GCM {
 public:
  enum class Dir { Seal, Open };

  // Seals `in` into `out`, which receives in.size() + 16 bytes and may be
  // `in` itself.
  Err Seal(std::span<const uint8_t, NonceSize> nonce, std::span<const uint8_t> aad,
           std::span<const uint8_t> in, uint8_t* out);
  // The same in steps: Begin, then Update over consecutive pieces (each
  // sealed where it lies, or into `out`), then Finish with the 16-byte tag.
  Err Begin(std::span<const uint8_t, NonceSize> nonce, std::span<const uint8_t> aad);
  Err Update(std::span<const uint8_t> in, uint8_t* out);
  Err Finish(uint8_t* tag);
  // Opens ciphertext followed by tag into `out` (sealed.size() - 16 bytes);
  // ErrDecrypt when the data or the tag do not authenticate.
  Err Open(std::span<const uint8_t, NonceSize> nonce, std::span<const uint8_t> aad,
           std::span<const uint8_t> sealed, uint8_t* out);

 private:
  friend Result<GCM> newGCM(std::span<const uint8_t> key, Dir dir);
  struct Free {
    void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
  };
  explicit GCM(EVP_CIPHER_CTX* c) : ctx_(c) {}
  std::unique_ptr<EVP_CIPHER_CTX, Free> ctx_;
};

// ErrInvalidKey unless the key is 32 bytes; "AES opzetten: ..." or
// "GCM opzetten: ..." when OpenSSL refuses.
Result<GCM> newGCM(std::span<const uint8_t> key, GCM::Dir dir);

// 4 zero bytes, then the index as 64-bit big-endian.
std::array<uint8_t, NonceSize> chunkNonce(int64_t index);
// "zelvo/v1/chunk", 0x00, file id, index (64-bit big-endian), last flag.
std::array<uint8_t, ChunkAADSize> chunkAAD(std::string_view fileID, int64_t index, bool last);
// "zelvo/v1/manifest", 0x00, box id.
std::array<uint8_t, ManifestAADSize> manifestAAD(std::string_view boxID);

// The exact plaintext bytes of a manifest: compact JSON, members in record
// order, empty optional texts left out, "files" always an array.
Result<std::string> marshalManifest(const Manifest& m);
// Turns the six-byte escapes of U+2028 and U+2029 into their raw UTF-8
// bytes, leaving every other escape (an escaped backslash included) as is.
std::string unescapeLineSeparators(std::string s);

// The first rule the record breaks, or no error.
Err validate(const Manifest& m);

// Version byte, nonce, then ciphertext and tag of `plaintext`.
Result<std::string> sealManifest(const BoxKey& boxKey, std::string_view boxID,
                                 std::span<const uint8_t, NonceSize> nonce, std::string_view plaintext);
// The plaintext of a sealed manifest, authenticated.
Result<std::string> openManifest(const BoxKey& boxKey, std::string_view boxID,
                                 std::span<const uint8_t> sealed);

// The current OpenSSL error as an error value (and the queue cleared).
Err opensslError();

}  // namespace zelvo::kistcrypto
