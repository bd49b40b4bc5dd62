// Chunk arithmetic, the AES-256-GCM context, and sealing one chunk.
#include <openssl/err.h>

#include <algorithm>
#include <cstring>

#include "kistcrypto/internal.h"

namespace zelvo::kistcrypto {

namespace {

constexpr std::string_view kChunkLabel = "zelvo/v1/chunk";

void putBE64(uint8_t* p, uint64_t v) {
  for (int i = 7; i >= 0; --i) {
    p[i] = static_cast<uint8_t>(v);
    v >>= 8;
  }
}

}  // namespace

int64_t ChunkCount(int64_t size) {
  if (size <= 0) return 1;
  return size / ChunkSize + (size % ChunkSize != 0 ? 1 : 0);
}

int64_t CipherSize(int64_t size) { return size + static_cast<int64_t>(TagSize) * ChunkCount(size); }

std::array<uint8_t, NonceSize> chunkNonce(int64_t index) {
  std::array<uint8_t, NonceSize> n{};
  putBE64(n.data() + 4, static_cast<uint64_t>(index));
  return n;
}

std::array<uint8_t, ChunkAADSize> chunkAAD(std::string_view fileID, int64_t index, bool last) {
  std::array<uint8_t, ChunkAADSize> a{};
  std::memcpy(a.data(), kChunkLabel.data(), kChunkLabel.size());  // 0..13; byte 14 stays 0x00
  std::memcpy(a.data() + 15, fileID.data(), std::min<size_t>(fileID.size(), 36));
  putBE64(a.data() + 51, static_cast<uint64_t>(index));
  a[59] = last ? 0x01 : 0x00;
  return a;
}

Result<GCM> newGCM(std::span<const uint8_t> key, GCM::Dir dir) {
  if (key.size() != KeySize) return Fail(ErrInvalidKey);
  EVP_CIPHER_CTX* raw = EVP_CIPHER_CTX_new();
  if (!raw) return Fail(Wrap("AES opzetten", opensslError()));
  GCM g(raw);
  int enc = dir == GCM::Dir::Seal ? 1 : 0;
  if (EVP_CipherInit_ex(raw, EVP_aes_256_gcm(), nullptr, nullptr, nullptr, enc) != 1) {
    return Fail(Wrap("AES opzetten", opensslError()));
  }
  if (EVP_CIPHER_CTX_ctrl(raw, EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(NonceSize), nullptr) != 1) {
    return Fail(Wrap("GCM opzetten", opensslError()));
  }
  if (EVP_CipherInit_ex(raw, nullptr, nullptr, key.data(), nullptr, enc) != 1) {
    return Fail(Wrap("AES opzetten", opensslError()));
  }
  return g;
}

Err GCM::Seal(std::span<const uint8_t, NonceSize> nonce, std::span<const uint8_t> aad,
              std::span<const uint8_t> in, uint8_t* out) {
  EVP_CIPHER_CTX* c = ctx_.get();
  int n = 0;
  // The OpenSSL calls take int lengths; every caller stays far below that.
  bool ok = EVP_EncryptInit_ex(c, nullptr, nullptr, nullptr, nonce.data()) == 1 &&
            EVP_EncryptUpdate(c, nullptr, &n, aad.data(), static_cast<int>(aad.size())) == 1 &&
            (in.empty() || EVP_EncryptUpdate(c, out, &n, in.data(), static_cast<int>(in.size())) == 1) &&
            EVP_EncryptFinal_ex(c, out + in.size(), &n) == 1 &&
            EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_GET_TAG, static_cast<int>(TagSize), out + in.size()) == 1;
  if (!ok) return Wrap("versleutelen", opensslError());
  return {};
}

Err GCM::Begin(std::span<const uint8_t, NonceSize> nonce, std::span<const uint8_t> aad) {
  EVP_CIPHER_CTX* c = ctx_.get();
  int n = 0;
  if (EVP_EncryptInit_ex(c, nullptr, nullptr, nullptr, nonce.data()) != 1 ||
      EVP_EncryptUpdate(c, nullptr, &n, aad.data(), static_cast<int>(aad.size())) != 1) {
    return Wrap("versleutelen", opensslError());
  }
  return {};
}

Err GCM::Update(std::span<const uint8_t> in, uint8_t* out) {
  int n = 0;
  if (!in.empty() && EVP_EncryptUpdate(ctx_.get(), out, &n, in.data(), static_cast<int>(in.size())) != 1) {
    return Wrap("versleutelen", opensslError());
  }
  return {};
}

Err GCM::Finish(uint8_t* tag) {
  EVP_CIPHER_CTX* c = ctx_.get();
  int n = 0;
  if (EVP_EncryptFinal_ex(c, tag, &n) != 1 ||
      EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_GET_TAG, static_cast<int>(TagSize), tag) != 1) {
    return Wrap("versleutelen", opensslError());
  }
  return {};
}

Err GCM::Open(std::span<const uint8_t, NonceSize> nonce, std::span<const uint8_t> aad,
              std::span<const uint8_t> sealed, uint8_t* out) {
  if (sealed.size() < TagSize) return ErrDecrypt;
  EVP_CIPHER_CTX* c = ctx_.get();
  size_t len = sealed.size() - TagSize;
  int n = 0;
  bool ok = EVP_DecryptInit_ex(c, nullptr, nullptr, nullptr, nonce.data()) == 1 &&
            EVP_DecryptUpdate(c, nullptr, &n, aad.data(), static_cast<int>(aad.size())) == 1 &&
            (len == 0 || EVP_DecryptUpdate(c, out, &n, sealed.data(), static_cast<int>(len)) == 1) &&
            EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_SET_TAG, static_cast<int>(TagSize),
                                const_cast<uint8_t*>(sealed.data() + len)) == 1 &&
            EVP_DecryptFinal_ex(c, out + len, &n) == 1;
  if (!ok) {
    ERR_clear_error();
    return ErrDecrypt;
  }
  return {};
}

Result<size_t> EncryptChunk(const Key& fileKey, std::string_view fileID, int64_t index, bool last,
                            std::span<const uint8_t> plaintext, std::span<uint8_t> out) {
  if (!ValidID(fileID)) return Fail(ErrInvalidID);
  if (index < 0 || plaintext.size() > static_cast<size_t>(ChunkSize)) return Fail(ErrInvalidChunk);
  size_t sealedSize = plaintext.size() + TagSize;
  if (out.size() < sealedSize) return Fail(ErrInvalidChunk);
  // GCM may write over its own input only when both start at the same byte.
  auto in = reinterpret_cast<uintptr_t>(plaintext.data());
  auto o = reinterpret_cast<uintptr_t>(out.data());
  if (o != in && !plaintext.empty() && o < in + plaintext.size() && in < o + sealedSize) {
    return Fail(ErrInvalidChunk);
  }

  auto g = newGCM(fileKey, GCM::Dir::Seal);
  if (!g) return Fail(g.error());
  auto nonce = chunkNonce(index);
  auto aad = chunkAAD(fileID, index, last);
  if (Err e = g->Seal(nonce, aad, plaintext, out.data())) return Fail(e);
  return sealedSize;
}

Result<size_t> EncryptChunkInPieces(const Key& fileKey, std::string_view fileID, int64_t index, bool last,
                                    std::span<uint8_t> buf, size_t plainLen, size_t pieceSize,
                                    const std::function<Err(std::span<uint8_t> piece, size_t offset)>& fill,
                                    const std::function<void(std::span<const uint8_t> sealed)>& sealed) {
  if (!ValidID(fileID)) return Fail(ErrInvalidID);
  if (index < 0 || plainLen > static_cast<size_t>(ChunkSize) || pieceSize == 0) return Fail(ErrInvalidChunk);
  const size_t sealedSize = plainLen + TagSize;
  if (buf.size() < sealedSize) return Fail(ErrInvalidChunk);
  auto g = newGCM(fileKey, GCM::Dir::Seal);
  if (!g) return Fail(g.error());
  if (Err e = g->Begin(chunkNonce(index), chunkAAD(fileID, index, last))) return Fail(e);
  for (size_t at = 0; at < plainLen; at += pieceSize) {
    std::span<uint8_t> piece = buf.subspan(at, std::min(pieceSize, plainLen - at));
    if (Err e = fill(piece, at)) return Fail(e);
    if (Err e = g->Update(piece, piece.data())) return Fail(e);
    sealed(piece);
  }
  if (Err e = g->Finish(buf.data() + plainLen)) return Fail(e);
  sealed(buf.subspan(plainLen, TagSize));
  return sealedSize;
}

Result<std::string> EncryptChunk(const Key& fileKey, std::string_view fileID, int64_t index, bool last,
                                 std::span<const uint8_t> plaintext) {
  // Checked before allocating, so a refused chunk costs nothing.
  if (!ValidID(fileID)) return Fail(ErrInvalidID);
  if (index < 0 || plaintext.size() > static_cast<size_t>(ChunkSize)) return Fail(ErrInvalidChunk);
  std::string out;
  Err err;
  const size_t size = plaintext.size() + TagSize;
  // Written straight into its final allocation, never zero-filled first.
  // (g++ 12 hands the operation the capacity, not the size asked for.)
  out.resize_and_overwrite(size, [&](char* p, size_t) -> size_t {
    auto r = EncryptChunk(fileKey, fileID, index, last, plaintext, {reinterpret_cast<uint8_t*>(p), size});
    if (!r) {
      err = r.error();
      return 0;
    }
    return size;
  });
  if (err) return Fail(err);
  return out;
}

}  // namespace zelvo::kistcrypto
