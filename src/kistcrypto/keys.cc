// Box keys, their text form, ids, and the HKDF derivation of file and
// manifest keys.
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/kdf.h>

#include <algorithm>
#include <cstring>

#include "base/base64.h"
#include "base/random.h"
#include "kistcrypto/internal.h"

namespace zelvo::kistcrypto {

const Err ErrInvalidID = Err::New("kistcrypto: ongeldig id");
const Err ErrInvalidKey = Err::New("kistcrypto: ongeldige sleutel");
const Err ErrInvalidChunk = Err::New("kistcrypto: ongeldig blok");
const Err ErrInvalidManifest = Err::New("kistcrypto: ongeldige inhoudslijst");
const Err ErrUnknownVersion = Err::New("kistcrypto: onbekende versie van de inhoudslijst");
const Err ErrManifestTooLarge = Err::New("kistcrypto: inhoudslijst is te groot");
const Err ErrDecrypt = Err::New("kistcrypto: ontsleutelen mislukt");

namespace {

constexpr std::string_view kFileInfo = "zelvo/v1/file/";
constexpr std::string_view kManifestInfo = "zelvo/v1/manifest";

// Hands out a copy of a key and wipes the local one, so that the only
// copy left is the caller's.
Result<Key> handOut(Key& k) {
  Result<Key> r(k);
  Wipe(k);
  return r;
}

}  // namespace

Err opensslError() {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return Err::New("openssl: onbekende fout");
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return Err::New(std::string("openssl: ") + buf);
}

Result<BoxKey> GenerateBoxKey() {
  BoxKey k;
  if (Err e = RandomBytes(k)) {
    Wipe(k);
    return Fail(Wrap("pakketsleutel genereren", e));
  }
  return handOut(k);
}

std::string EncodeKey(const BoxKey& key) { return base64::EncodeURL(key); }

Result<BoxKey> DecodeKey(std::string_view text) {
  auto raw = base64::DecodeURL(text, /*skipLineBreaks=*/true);
  if (!raw) return Fail(ErrInvalidKey);
  std::string& s = *raw;
  auto bytes = std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(s.data()), s.size());
  if (!validBoxKey(bytes)) {
    Wipe(s);
    return Fail(ErrInvalidKey);
  }
  BoxKey k;
  std::memcpy(k.data(), s.data(), k.size());
  Wipe(s);
  return handOut(k);
}

bool ValidID(std::string_view id) { return IsLowerUUID(id); }

bool validBoxKey(std::span<const uint8_t> key) {
  return key.size() == KeySize && std::any_of(key.begin(), key.end(), [](uint8_t b) { return b != 0; });
}

Result<Key> derive(std::span<const uint8_t> boxKey, std::string_view info) {
  if (!validBoxKey(boxKey)) return Fail(ErrInvalidKey);

  EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
  if (!kdf) return Fail(Wrap("sleutel afleiden", opensslError()));
  std::unique_ptr<EVP_KDF_CTX, decltype(&EVP_KDF_CTX_free)> ctx(EVP_KDF_CTX_new(kdf), EVP_KDF_CTX_free);
  EVP_KDF_free(kdf);  // the context holds its own reference
  if (!ctx) return Fail(Wrap("sleutel afleiden", opensslError()));

  uint8_t salt[32] = {};
  char digest[] = "SHA256";
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<uint8_t*>(boxKey.data()), boxKey.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, salt, sizeof salt),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, const_cast<char*>(info.data()), info.size()),
      OSSL_PARAM_construct_end(),
  };
  Key out;
  if (EVP_KDF_derive(ctx.get(), out.data(), out.size(), params) <= 0) {
    Wipe(out);
    return Fail(Wrap("sleutel afleiden", opensslError()));
  }
  return handOut(out);
}

Result<Key> DeriveFileKey(const BoxKey& boxKey, std::string_view fileID) {
  if (!ValidID(fileID)) return Fail(ErrInvalidID);
  char info[kFileInfo.size() + 36];
  std::memcpy(info, kFileInfo.data(), kFileInfo.size());
  std::memcpy(info + kFileInfo.size(), fileID.data(), fileID.size());
  return derive(boxKey, std::string_view(info, sizeof info));
}

Result<Key> DeriveManifestKey(const BoxKey& boxKey) { return derive(boxKey, kManifestInfo); }

}  // namespace zelvo::kistcrypto
