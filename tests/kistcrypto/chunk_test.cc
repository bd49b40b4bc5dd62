/*
 * Checks how a file is cut into chunks and how each chunk is sealed with AES-GCM. The arithmetic
 * for counts and sizes comes first, then the nonce and additional data that tie a chunk to its
 * file, its index and whether it is the last. The form of EncryptChunk that returns its result
 * serves as the reference: sealing into a caller's buffer and sealing in pieces must give the same
 * bytes. openChunk goes the other way with a cipher of its own, to show that a chunk opens with
 * its own index and flag and not with others.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "kistcrypto/internal.h"
#include "support/matchers.h"

namespace zelvo::kistcrypto {
namespace {

using zelvo::testing::IsErr;

const std::string kFileID = "6f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a4b";
// The most plaintext one chunk can hold; one byte more is refused.
constexpr size_t kMiB4 = 4194304;

Key fileKey() {
  Key k;
  for (size_t i = 0; i < k.size(); ++i) k[i] = static_cast<uint8_t>(0xA0 + i);
  return k;
}

// Byte i is i * 31 + 7 modulo 256, so the data starts 7, 38, 69 and repeats after 256 bytes. Fixed
// data lets separate seals be compared byte by byte.
std::vector<uint8_t> pattern(size_t n) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(i * 31 + 7);
  return v;
}

// Opens a sealed chunk the way a reader does, with the additional data of
// the given index and flag.
Result<std::vector<uint8_t>> openChunk(const std::string& sealed, int64_t index, bool last) {
  auto g = newGCM(fileKey(), GCM::Dir::Open);
  if (!g) return Fail(g.error());
  // The tag takes up the end of the sealed text, so the plaintext is that much shorter. The input
  // must be at least TagSize long, or this subtraction would wrap around.
  std::vector<uint8_t> plain(sealed.size() - TagSize);
  std::span<const uint8_t> in(reinterpret_cast<const uint8_t*>(sealed.data()), sealed.size());
  if (Err e = g->Open(chunkNonce(index), chunkAAD(kFileID, index, last), in, plain.data())) return Fail(e);
  return plain;
}

std::string text(std::span<const uint8_t> b) { return {reinterpret_cast<const char*>(b.data()), b.size()}; }

TEST(ChunkMath, CountsAndCipherSizes) {
  struct Case {
    int64_t size, chunks, cipher;
  };
  const int64_t M = static_cast<int64_t>(kMiB4);
  // Each chunk adds a tag of 16 bytes, and an empty file still has one chunk. For M + 1 there are
  // two chunks, so M + 1 + 32 = M + 33. The largest file has 2^31 chunks, one more than a signed
  // 32-bit number holds.
  const Case cases[] = {
      {0, 1, 16},
      {1, 1, 17},
      {M - 1, 1, M + 15},
      {M, 1, M + 16},
      {M + 1, 2, M + 33},
      {2 * M, 2, 2 * M + 32},
      {MaxFileSize, int64_t{1} << 31, MaxFileSize + 16 * (int64_t{1} << 31)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ChunkCount(c.size), c.chunks) << c.size;
    EXPECT_EQ(CipherSize(c.size), c.cipher) << c.size;
  }
}

TEST(ChunkSeal, NonceAndAdditionalDataLayout) {
  // Eight different bytes, so a wrong byte order or a dropped byte shows up in both layouts below.
  const int64_t index = 0x0102030405060708;
  auto n = chunkNonce(index);
  const uint8_t wantNonce[12] = {0, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8};
  EXPECT_EQ(0, std::memcmp(n.data(), wantNonce, 12));

  // A label, a zero byte, the file id of 36 characters and the index with its high byte first: 14
  // + 1 + 36 + 8 = 59 bytes, with the flag as the 60th.
  std::string want = std::string("zelvo/v1/chunk") + '\0' + kFileID + std::string("\x01\x02\x03\x04\x05\x06\x07\x08", 8);
  for (bool last : {false, true}) {
    auto a = chunkAAD(kFileID, index, last);
    std::string got(reinterpret_cast<const char*>(a.data()), a.size());
    EXPECT_EQ(got, want + (last ? '\x01' : '\x00'));
  }
}

TEST(ChunkSeal, SizesAndRoundTrip) {
  struct Case {
    size_t size;
    int64_t index;
    bool last;
  };
  const Case cases[] = {
      {0, 0, true},         // the one chunk of an empty file: the tag alone
      {1, 1, true},         // the short last chunk of a 4 MiB + 1 file
      {kMiB4, 0, false},    // a full chunk
      {kMiB4, 0, true},     // a file of exactly 4 MiB
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    auto plain = pattern(c.size);
    auto sealed = EncryptChunk(fileKey(), kFileID, c.index, c.last, plain);
    ASSERT_OK(sealed);
    EXPECT_EQ(sealed->size(), c.size + TagSize);
    // An empty chunk has no ciphertext to compare, just the tag.
    if (c.size > 0) {
      EXPECT_NE(0, std::memcmp(sealed->data(), plain.data(), c.size));
    }
    auto opened = openChunk(*sealed, c.index, c.last);
    ASSERT_OK(opened);
    EXPECT_EQ(*opened, plain);
  }
}

// The nonce comes from the index alone, so sealing the same chunk again gives the same bytes.
TEST(ChunkSeal, DeterministicAndBoundToIndexAndLastFlag) {
  auto plain = pattern(1000);
  auto a = EncryptChunk(fileKey(), kFileID, 3, false, plain);
  auto b = EncryptChunk(fileKey(), kFileID, 3, false, plain);
  auto last = EncryptChunk(fileKey(), kFileID, 3, true, plain);
  auto other = EncryptChunk(fileKey(), kFileID, 4, false, plain);
  ASSERT_TRUE(a && b && last && other);
  EXPECT_EQ(*a, *b);
  // Same key and nonce: the flag only changes the tag.
  EXPECT_TRUE(std::equal(a->begin(), a->end() - TagSize, last->begin()));
  EXPECT_FALSE(std::equal(a->end() - TagSize, a->end(), last->end() - TagSize));
  EXPECT_NE(*a, *other);

  // A reader that takes a chunk in the middle for the end, or the end for the middle, fails here.
  // This is how a file with its last chunks missing is noticed.
  EXPECT_THAT(ErrOf(openChunk(*a, 3, true)), IsErr(ErrDecrypt));
  EXPECT_THAT(ErrOf(openChunk(*last, 3, false)), IsErr(ErrDecrypt));
  EXPECT_THAT(ErrOf(openChunk(*a, 4, false)), IsErr(ErrDecrypt));
  EXPECT_OK(openChunk(*a, 3, false));
}

TEST(ChunkSeal, IntoCallerBufferMatchesAndMaySealInPlace) {
  auto plain = pattern(kMiB4);
  auto want = EncryptChunk(fileKey(), kFileID, 7, false, plain);
  ASSERT_OK(want);

  // Five bytes more than needed, filled with a marker, to show that the result is the number of
  // bytes written and not the size of the buffer.
  std::vector<uint8_t> out(kMiB4 + TagSize + 5, 0xEE);
  auto n = EncryptChunk(fileKey(), kFileID, 7, false, plain, out);
  ASSERT_OK(n);
  EXPECT_EQ(*n, kMiB4 + TagSize);
  EXPECT_EQ(text(std::span(out).first(want->size())), *want);
  EXPECT_EQ(out.back(), 0xEE);  // nothing written past the sealed bytes

  std::vector<uint8_t> slot = plain;
  slot.resize(kMiB4 + TagSize);
  // Input and output start at the same address, which is allowed. An overlap that is shifted is
  // refused, as Refusals shows.
  n = EncryptChunk(fileKey(), kFileID, 7, false, std::span(slot).first(kMiB4), slot);
  ASSERT_OK(n);
  EXPECT_EQ(text(slot), *want);
}

// Sealed in pieces, in place: the same bytes as in one go, for pieces that
// divide the chunk, that do not, and that are larger than it; every byte
// handed on exactly once, in order; a read error stops the seal as it is.
TEST(ChunkSeal, InPiecesMatchesOneGo) {
  const Err readFailed = Err::New("read failed");
  struct Case {
    // 4 MiB is exactly 32 pieces of 128 KiB. In pieces of 100,000 it is 41 full ones and a rest of
    // 94,304, and 300,001 in pieces of 7 leaves a rest of 2.
    size_t plain, piece;
    bool last;
  } cases[] = {{kMiB4, 128 * 1024, false}, {kMiB4, 100'000, false}, {1, 128 * 1024, true},
               {0, 128 * 1024, true},      {300'001, 7, true},     {kMiB4, kMiB4 * 2, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.plain << " bytes in pieces of " << c.piece);
    auto plain = pattern(c.plain);
    auto want = EncryptChunk(fileKey(), kFileID, 3, c.last, plain);
    ASSERT_OK(want);
    std::vector<uint8_t> buf(c.plain + TagSize, 0xEE);
    std::string handed;
    size_t next = 0;
    auto n = EncryptChunkInPieces(
        fileKey(), kFileID, 3, c.last, buf, c.plain, c.piece,
        [&](std::span<uint8_t> piece, size_t offset) -> Err {
          // The pattern repeats, so pieces in the wrong order could hold equal bytes; comparing
          // the offset is what proves the order.
          EXPECT_EQ(offset, next);
          next += piece.size();
          std::memcpy(piece.data(), plain.data() + offset, piece.size());
          return {};
        },
        [&](std::span<const uint8_t> sealed) { handed += text(sealed); });
    ASSERT_OK(n);
    EXPECT_EQ(*n, want->size());
    EXPECT_EQ(text(buf), *want);
    // The pieces handed on include the tag, so a caller can send them as they come and needs
    // nothing from buf afterwards.
    EXPECT_EQ(handed, *want);
  }
  std::vector<uint8_t> buf(kMiB4 + TagSize);
  // The pieces at 0, 1024, 2048 and 3072 are read; the one at 4096 fails, and that error must come
  // back unchanged.
  auto n = EncryptChunkInPieces(
      fileKey(), kFileID, 0, false, buf, kMiB4, 1024,
      [&](std::span<uint8_t>, size_t offset) -> Err { return offset >= 4096 ? readFailed : Err(); },
      [](std::span<const uint8_t>) {});
  ASSERT_FALSE(n.has_value());
  EXPECT_THAT(n, IsErr(readFailed));
  // The buffer holds the plaintext but has no room for the tag.
  auto small = EncryptChunkInPieces(fileKey(), kFileID, 0, false, std::span(buf).first(kMiB4), kMiB4, 1024,
                                    [](std::span<uint8_t>, size_t) { return Err(); }, [](std::span<const uint8_t>) {});
  ASSERT_FALSE(small.has_value());
  EXPECT_THAT(small, IsErr(ErrInvalidChunk));
}

TEST(ChunkSeal, Refusals) {
  std::vector<uint8_t> big(kMiB4 + 1);
  std::vector<uint8_t> small(100);
  std::vector<uint8_t> buf(300);
  std::span<const uint8_t> bufFront(buf.data(), 100);
  struct Case {
    const char* what;
    std::string id;
    int64_t index;
    std::span<const uint8_t> plain;
    std::span<uint8_t> out;
    Err want;
  };
  // Large enough even for the chunk of 4 MiB + 1 and its tag, so that case is refused for its
  // plaintext and not for lack of room.
  std::vector<uint8_t> out(kMiB4 + 64);
  const Case cases[] = {
      {"upper-case id", "6F1C2A3B-4D5E-4F60-8A7B-9C0D1E2F3A4B", 0, small, out, ErrInvalidID},
      {"short id", "6f1c2a3b", 0, small, out, ErrInvalidID},
      {"negative index", kFileID, -1, small, out, ErrInvalidChunk},
      {"4 MiB + 1", kFileID, 0, big, out, ErrInvalidChunk},
      {"no room for the tag", kFileID, 0, small, std::span(out).first(115), ErrInvalidChunk},
      {"output overlaps input", kFileID, 0, bufFront, std::span(buf).subspan(50), ErrInvalidChunk},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_THAT(ErrOf(EncryptChunk(fileKey(), c.id, c.index, false, c.plain, c.out)), IsErr(c.want));
    // The form without an output buffer must refuse the same input. The last two cases are left
    // out, because there the buffer is what is wrong: 115 bytes where 116 are needed, and an
    // overlap.
    if (c.out.size() >= c.plain.size() + TagSize && c.out.data() == out.data()) {
      EXPECT_THAT(ErrOf(EncryptChunk(fileKey(), c.id, c.index, false, c.plain)), IsErr(c.want));
    }
  }
  EXPECT_THAT(ErrOf(newGCM(std::span(buf).first(31), GCM::Dir::Seal)), IsErr(ErrInvalidKey));
}

}  // namespace
}  // namespace zelvo::kistcrypto
