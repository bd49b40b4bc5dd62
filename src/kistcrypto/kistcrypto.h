// The seal format: box keys and their text form, the per-file and manifest
// keys derived from them, sealed 4 MiB chunks and the encrypted manifest.
// Every function is stateless and may be called from any thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors.h"

namespace zelvo::kistcrypto {

inline constexpr size_t KeySize = 32;
inline constexpr int64_t ChunkSize = int64_t{1} << 22;     // 4 MiB of plaintext
inline constexpr size_t TagSize = 16;                       // GCM tag after each sealed chunk
inline constexpr size_t NonceSize = 12;
inline constexpr size_t MaxSealedManifest = size_t{1} << 20;  // 1 MiB, version byte and tag included
inline constexpr size_t ManifestOverhead = 1 + NonceSize + TagSize;  // 29
inline constexpr int64_t MaxFileSize = (int64_t{1} << 53) - 1;

// A 256-bit key: a box key, or a file or manifest key derived from one.
// Holders wipe it (zelvo::Wipe) when they are done with it.
using Key = std::array<uint8_t, KeySize>;
using BoxKey = Key;

// The fixed errors, compared by identity.
extern const Err ErrInvalidID;        // "kistcrypto: ongeldig id"
extern const Err ErrInvalidKey;       // "kistcrypto: ongeldige sleutel"
extern const Err ErrInvalidChunk;     // "kistcrypto: ongeldig blok"
extern const Err ErrInvalidManifest;  // "kistcrypto: ongeldige inhoudslijst"
extern const Err ErrUnknownVersion;   // "kistcrypto: onbekende versie van de inhoudslijst"
extern const Err ErrManifestTooLarge; // "kistcrypto: inhoudslijst is te groot"
extern const Err ErrDecrypt;          // "kistcrypto: ontsleutelen mislukt"

// One file of a box as the recipient sees it.
struct ManifestFile {
  std::string ID;        // lower-case UUID, unique within the manifest
  std::string Name;
  int64_t Size = 0;      // plaintext bytes, 0 to 2^53 - 1
  std::string Source;    // "local" or "sharepoint"
  int64_t Chunks = 0;    // ChunkCount(Size)
  std::string Type;      // media type; left out of the JSON when empty
  std::string Modified;  // UTC, three fractional digits and "Z"; left out when empty
};

// The box's file list, description and message; sealed as one unit.
struct Manifest {
  int64_t V = 0;  // always 1 once sealed; EncryptManifest takes 0 as 1
  std::string Description;
  std::string Message;  // at most 10,000 code points
  std::vector<ManifestFile> Files;
};

// A fresh random box key ("pakketsleutel genereren: ..." if the random
// source fails).
Result<BoxKey> GenerateBoxKey();

// The 43-character base64url text (no padding) of a key, and back.
// DecodeKey skips line feeds and carriage returns, refuses padding, other
// characters and non-zero unused bits, and wants 32 bytes, not all zero.
std::string EncodeKey(const BoxKey& key);
Result<BoxKey> DecodeKey(std::string_view text);

// Whether `id` is a lower-case UUID text (version digits not checked).
bool ValidID(std::string_view id);

// Chunks of a file of `size` bytes (1 for an empty file), and the size of
// all its sealed chunks together. Meant for sizes from 0 to 2^53 - 1.
int64_t ChunkCount(int64_t size);
int64_t CipherSize(int64_t size);

// The key that seals the chunks of one file, and the key of the manifest.
Result<Key> DeriveFileKey(const BoxKey& boxKey, std::string_view fileID);
Result<Key> DeriveManifestKey(const BoxKey& boxKey);

// Sealed chunks and manifests come back as std::string, the program's type
// for an owned byte blob (file contents, HTTP bodies).

// Seals chunk `index` of a file under its file key: ciphertext followed by
// the 16-byte tag, deterministic for the same key, id, index and flag. The
// caller sets `last` exactly when index + 1 is the file's chunk count.
// One allocation at the final size, written without being zero-filled.
Result<std::string> EncryptChunk(const Key& fileKey, std::string_view fileID, int64_t index, bool last,
                                 std::span<const uint8_t> plaintext);
// The same into a buffer the caller owns, so a reused buffer seals without
// allocating. `out` needs plaintext.size() + 16 bytes; it may start at the
// plaintext itself (sealing in place) but must not overlap it otherwise.
// Returns the number of bytes written; on failure `out` holds no usable data.
Result<size_t> EncryptChunk(const Key& fileKey, std::string_view fileID, int64_t index, bool last,
                            std::span<const uint8_t> plaintext, std::span<uint8_t> out);
// The same, sealed in place piece after piece, so that each piece is
// read, sealed and looked at while it is still in the processor's cache:
// `fill` writes the plaintext piece starting at `offset` of the chunk into
// `piece` (pieces of `pieceSize`, the last one shorter); each piece is then
// sealed where it lies and handed to `sealed`, and at the end so is the
// tag. `buf` needs plainLen + 16 bytes. The result is byte for byte that
// of EncryptChunk; an error of `fill` is returned as it is.
Result<size_t> EncryptChunkInPieces(const Key& fileKey, std::string_view fileID, int64_t index, bool last,
                                    std::span<uint8_t> buf, size_t plainLen, size_t pieceSize,
                                    const std::function<Err(std::span<uint8_t> piece, size_t offset)>& fill,
                                    const std::function<void(std::span<const uint8_t> sealed)>& sealed);

// Validates and seals a manifest for one box, with a fresh random nonce.
Result<std::string> EncryptManifest(const BoxKey& boxKey, std::string_view boxID, Manifest m);
// Opens, decodes and validates a sealed manifest.
Result<Manifest> DecryptManifest(const BoxKey& boxKey, std::string_view boxID,
                                 std::span<const uint8_t> sealed);
inline Result<Manifest> DecryptManifest(const BoxKey& boxKey, std::string_view boxID, std::string_view sealed) {
  return DecryptManifest(boxKey, boxID,
                         std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(sealed.data()), sealed.size()));
}

}  // namespace zelvo::kistcrypto
