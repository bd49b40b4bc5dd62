/*
 * Checks the box key from its creation to the keys derived from it, and the form of the ids that
 * go into the derivation. A box key travels as base64url text, so encoding and strict decoding are
 * tested as a pair. The file and manifest keys are compared with fixed values, for which
 * countingKey supplies a constant input.
 */
#include <gtest/gtest.h>

#include <numeric>

#include "base/strings.h"
#include "kistcrypto/internal.h"
#include "support/matchers.h"

namespace zelvo::kistcrypto {
namespace {

using zelvo::testing::ErrText;
using zelvo::testing::IsErr;

// The bytes 0 to 31. A zero byte in a key is fine; what is refused is a key of nothing but zeros.
BoxKey countingKey() {
  BoxKey k;
  std::iota(k.begin(), k.end(), uint8_t{0});
  return k;
}

TEST(Errors, FixedTexts) {
  EXPECT_THAT(ErrInvalidID, ErrText("kistcrypto: ongeldig id"));
  EXPECT_THAT(ErrInvalidKey, ErrText("kistcrypto: ongeldige sleutel"));
  EXPECT_THAT(ErrInvalidChunk, ErrText("kistcrypto: ongeldig blok"));
  EXPECT_THAT(ErrInvalidManifest, ErrText("kistcrypto: ongeldige inhoudslijst"));
  EXPECT_THAT(ErrUnknownVersion, ErrText("kistcrypto: onbekende versie van de inhoudslijst"));
  EXPECT_THAT(ErrManifestTooLarge, ErrText("kistcrypto: inhoudslijst is te groot"));
  EXPECT_THAT(ErrDecrypt, ErrText("kistcrypto: ontsleutelen mislukt"));
}

TEST(BoxKey, GeneratedKeysAreUsableAndDistinct) {
  auto a = GenerateBoxKey();
  auto b = GenerateBoxKey();
  ASSERT_TRUE(a && b);
  EXPECT_TRUE(validBoxKey(*a));
  EXPECT_NE(*a, *b);
  // 32 bytes are 256 bits, and 43 characters of 6 bits carry 258, which leaves two spare bits in
  // the last character.
  EXPECT_EQ(EncodeKey(*a).size(), 43u);
}

TEST(BoxKey, EncodeIsBase64URLWithoutPadding) {
  EXPECT_EQ(EncodeKey(countingKey()), "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8");
  BoxKey k;
  k.fill(0xFB);  // bytes whose text uses "-" and "_"
  auto text = EncodeKey(k);
  EXPECT_NE(text.find_first_of("-_"), std::string::npos);
  auto back = DecodeKey(text);
  ASSERT_OK(back);
  EXPECT_EQ(*back, k);
}

// One key must have one text, apart from line breaks. Padding, the standard alphabet and set spare
// bits are therefore refused, although a lenient decoder could read the same key from them.
TEST(BoxKey, DecodeRules) {
  const std::string good = EncodeKey(countingKey());
  std::string lastBitSet = good;
  lastBitSet.back() = '9';  // "8" is 60 = 111100; its two low bits carry nothing and must stay 0
  const std::string zero = EncodeKey(BoxKey{});
  // The last character is "A", which is 0, so the spare bits are clear and the length is the sole
  // reason for the refusal.
  const std::string k31 = good.substr(0, 41) + "A";   // 42 characters: 31 bytes
  const std::string k33 = good + "A";                 // 44 characters: 33 bytes
  struct Case {
    std::string text;
    bool ok;
  };
  const Case cases[] = {
      {good, true},
      {good.substr(0, 20) + "\r\n" + good.substr(20) + "\n", true},  // line breaks skipped
      {good + "=", false},                                           // padding
      {good.substr(0, 42) + "+", false},                             // standard alphabet
      {good.substr(0, 42) + "/", false},
      {" " + good, false},                                           // other white space counts
      {lastBitSet, false},
      {zero, false},
      {k31, false},
      {k33, false},
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto k = DecodeKey(c.text);
    if (c.ok) {
      ASSERT_OK(k);
      EXPECT_EQ(*k, countingKey());
    } else {
      EXPECT_THAT(ErrOf(k), IsErr(ErrInvalidKey));
    }
  }
}

// Lower-case hex with dashes at fixed places and nothing around it. Ids are bound into sealed data
// as text, so a second spelling of the same id would not match.
TEST(ValidID, Rules) {
  struct Case {
    const char* id;
    bool ok;
  };
  const Case cases[] = {
      {"0123abcd-ef01-4567-89ab-cdef01234567", true},
      {"00000000-0000-0000-0000-000000000000", true},  // version digits not checked
      {"0123ABCD-ef01-4567-89ab-cdef01234567", false},
      {"{0123abcd-ef01-4567-89ab-cdef01234567}", false},
      {"0123abcd-ef01-4567-89ab-cdef0123456", false},
      {"0123abcd-ef01-4567-89ab-cdef012345678", false},
      {"0123abcdef01-4567-89ab-cdef01234567-", false},
      {"0123abcd-ef01-4567-89ag-cdef01234567", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(ValidID(c.id), c.ok) << c.id;
}

// Expected values computed outside OpenSSL, from the HKDF construction
// (RFC 5869) over HMAC-SHA-256.
TEST(Derive, KnownAnswers) {
  // These values pin the derivation. If they change, files and manifests sealed earlier can no
  // longer be opened with their box key.
  auto f = DeriveFileKey(countingKey(), "00000000-0000-4000-8000-000000000000");
  ASSERT_OK(f);
  EXPECT_EQ(HexEncode(*f), "985d47f6c378ca555c7ae36ebaf2513de0b9d849b8fad86c838fc5b78682c41c");
  auto m = DeriveManifestKey(countingKey());
  ASSERT_OK(m);
  EXPECT_EQ(HexEncode(*m), "fa82eeea4e3dd7b23946bc4ea0aee53cda5adb7af229160f35258ff3ab2e32f6");
}

TEST(Derive, FileKeysDifferPerFile) {
  // The two ids differ in their last digit alone, which must be enough to give another key.
  auto a = DeriveFileKey(countingKey(), "00000000-0000-4000-8000-000000000000");
  auto b = DeriveFileKey(countingKey(), "00000000-0000-4000-8000-000000000001");
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);
}

TEST(Derive, Refusals) {
  BoxKey zero{};
  const std::string id = "00000000-0000-4000-8000-000000000000";
  EXPECT_THAT(ErrOf(DeriveFileKey(countingKey(), "00000000-0000-4000-8000-00000000000A")), IsErr(ErrInvalidID));
  // The id is checked before the key.
  EXPECT_THAT(ErrOf(DeriveFileKey(zero, "bad")), IsErr(ErrInvalidID));
  EXPECT_THAT(ErrOf(DeriveFileKey(zero, id)), IsErr(ErrInvalidKey));
  EXPECT_THAT(ErrOf(DeriveManifestKey(zero)), IsErr(ErrInvalidKey));
  // The first byte is 1 and the rest are 0, so the key is not all zero and is refused for its
  // length.
  const uint8_t short31[31] = {1};
  EXPECT_THAT(ErrOf(derive(short31, "x")), IsErr(ErrInvalidKey));
}

}  // namespace
}  // namespace zelvo::kistcrypto
