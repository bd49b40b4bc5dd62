// Fuzz target for opening a box's manifest. The first byte picks what the
// rest is: 0 gives it as the sealed bytes the service returned, opened with
// a fixed key; anything else gives it as the manifest's plaintext, sealed
// under that key first, so that the JSON decoding and the rules behind the
// authentication are reached too. Every manifest that opens must keep the
// rules, seal again, and open again as itself.
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string>
#include <string_view>

#include "kistcrypto/internal.h"

namespace {

using namespace zelvo;
using namespace zelvo::kistcrypto;

constexpr std::string_view kBox = "7c9e6679-7425-40de-944b-e07fc1f90ae7";

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "manifest: %s\n", what);
  std::abort();
}

BoxKey fixedKey() {
  BoxKey k;
  for (size_t i = 0; i < k.size(); ++i) k[i] = static_cast<uint8_t>(i * 7 + 1);
  return k;
}

bool sameFiles(const ManifestFile& a, const ManifestFile& b) {
  return a.ID == b.ID && a.Name == b.Name && a.Size == b.Size && a.Source == b.Source && a.Chunks == b.Chunks &&
         a.Type == b.Type && a.Modified == b.Modified;
}

bool same(const Manifest& a, const Manifest& b) {
  if (a.V != b.V || a.Description != b.Description || a.Message != b.Message || a.Files.size() != b.Files.size()) {
    return false;
  }
  for (size_t i = 0; i < a.Files.size(); ++i) {
    if (!sameFiles(a.Files[i], b.Files[i])) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  static const BoxKey key = fixedKey();
  const std::span<const uint8_t> rest(data + 1, size - 1);

  Result<Manifest> opened = Fail(ErrDecrypt);
  if (data[0] == 0) {
    opened = DecryptManifest(key, kBox, rest);
  } else {
    const std::array<uint8_t, NonceSize> nonce{9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 1, 2};
    std::string_view plain(reinterpret_cast<const char*>(rest.data()), rest.size());
    auto sealed = sealManifest(key, kBox, nonce, plain);
    if (!sealed) {
      if (!Is(sealed.error(), ErrManifestTooLarge)) fail("sealing refused a plaintext that fits");
      return 0;
    }
    if (*openManifest(key, kBox, std::span<const uint8_t>(
                                         reinterpret_cast<const uint8_t*>(sealed->data()), sealed->size())) != plain) {
      fail("sealed plaintext does not open as itself");
    }
    opened = DecryptManifest(key, kBox, *sealed);
  }
  if (!opened) return 0;

  const Manifest& m = *opened;
  if (validate(m)) fail("an opened manifest breaks the rules");
  for (const auto& f : m.Files) {
    if (!ValidID(f.ID) || f.Chunks != ChunkCount(f.Size) || f.Size < 0 || f.Size > MaxFileSize) {
      fail("an opened file entry breaks the rules");
    }
  }

  // The sender's side must take what the recipient's side accepted, and
  // its exact bytes must be a fixed point of reading and writing.
  auto canon = marshalManifest(m);
  if (!canon) fail("an opened manifest cannot be encoded");
  if (canon->size() > MaxSealedManifest - ManifestOverhead) return 0;
  auto resealed = EncryptManifest(key, kBox, m);
  if (!resealed) fail("an opened manifest cannot be sealed again");
  auto again = DecryptManifest(key, kBox, *resealed);
  if (!again) fail("a resealed manifest does not open");
  if (!same(*again, m)) fail("manifest does not round-trip");
  auto canonAgain = marshalManifest(*again);
  if (!canonAgain || *canonAgain != *canon) fail("encoding is not a fixed point");
  return 0;
}
