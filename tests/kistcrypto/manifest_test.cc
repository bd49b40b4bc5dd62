/*
 * Checks the manifest, the list of a box's files with its description and message, on its way to
 * sealed bytes and back. Sealing validates the manifest, writes it as JSON in one exact form and
 * encrypts it under a key from the box key, bound to the box id. Opening goes the other way and
 * validates again after decoding, because a text that decrypts properly may still break the rules.
 * The tests take sample() as a valid start and change one thing at a time; sealText goes around
 * the encoder to reach the checks behind decryption.
 */
#include <gtest/gtest.h>

#include <numeric>

#include "kistcrypto/internal.h"
#include "support/matchers.h"

namespace zelvo::kistcrypto {
namespace {

using zelvo::testing::IsErr;

const std::string kBoxID = "0b8e4c1a-2f3d-4e5f-9a6b-7c8d9e0f1a2b";
// Differs from kBoxID in the last digit alone, so a failure to open with it shows that the whole
// id counts.
const std::string kOtherBoxID = "0b8e4c1a-2f3d-4e5f-9a6b-7c8d9e0f1a2c";
const std::string kID1 = "11111111-2222-4333-8444-555555555555";
const std::string kID2 = "aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee";

// Another start gives another valid key, as with boxKey(2) for the wrong key below.
BoxKey boxKey(uint8_t start = 1) {
  BoxKey k;
  std::iota(k.begin(), k.end(), start);
  return k;
}

ManifestFile file(std::string id, int64_t size, std::string source = "local") {
  ManifestFile f;
  f.ID = std::move(id);
  f.Name = "rapport.pdf";
  f.Size = size;
  f.Source = std::move(source);
  // Worked out from the size, so a record made here agrees with itself: 5 MiB gives 2 chunks and 0
  // bytes give 1. Tests that want a wrong count set it afterwards.
  f.Chunks = ChunkCount(size);
  return f;
}

Manifest sample() {
  Manifest m;
  m.V = 1;
  // The angle brackets and ampersand are here because some JSON writers escape them; this format
  // must keep them as they are.
  m.Description = "Offerte <2024> & bijlagen";
  // Holds U+2028, a line separator, and a character of four UTF-8 bytes. Both must come through as
  // plain bytes and not as escapes.
  m.Message = "Beste Jan,\xE2\x80\xA8zie bijlage. Groet, Eline \xF0\x9F\x90\xA2";
  ManifestFile a = file(kID1, 5 * 1024 * 1024);
  a.Type = "application/pdf";
  a.Modified = "2024-05-01T09:30:00.000Z";
  // Has no type and no modified time, to show that empty optional fields are left out of the JSON.
  ManifestFile b = file(kID2, 0, "sharepoint");
  b.Name = "leeg bestand";
  m.Files = {a, b};
  return m;
}

void expectSame(const Manifest& got, const Manifest& want) {
  EXPECT_EQ(got.V, want.V);
  EXPECT_EQ(got.Description, want.Description);
  EXPECT_EQ(got.Message, want.Message);
  // Must stop here when the counts differ, since the loop reads both lists with the same index.
  ASSERT_EQ(got.Files.size(), want.Files.size());
  for (size_t i = 0; i < got.Files.size(); ++i) {
    const auto &g = got.Files[i], &w = want.Files[i];
    EXPECT_EQ(g.ID, w.ID);
    EXPECT_EQ(g.Name, w.Name);
    EXPECT_EQ(g.Size, w.Size);
    EXPECT_EQ(g.Source, w.Source);
    EXPECT_EQ(g.Chunks, w.Chunks);
    EXPECT_EQ(g.Type, w.Type);
    EXPECT_EQ(g.Modified, w.Modified);
  }
}

// Seals an arbitrary plaintext, so that decoding and validation after
// opening can be tested with texts our encoder would never write.
std::string sealText(std::string_view plain) {
  // A fixed nonce will do for a test text. Real sealing draws a fresh one each time, as
  // RoundTripLayoutAndFreshNonce checks.
  const std::array<uint8_t, NonceSize> nonce{9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 1, 2};
  auto s = sealManifest(boxKey(), kBoxID, nonce, plain);
  EXPECT_OK(s);
  return s ? *s : std::string();
}

TEST(MarshalManifest, ExactBytes) {
  struct Case {
    const char* what;
    Manifest m;
    std::string want;
  };
  Manifest empty;
  empty.V = 1;
  Manifest literal = empty;
  literal.Message = "a\\u2028b";  // the user typed a backslash, then u2028
  Manifest odd = empty;
  // An invalid byte, a line break, quotes and a control character. The invalid byte comes out as
  // U+FFFD, the others as JSON escapes.
  odd.Description = "x\xFFy\n\"q\"\x01";
  ManifestFile f = file(kID1, 1);
  // The literal is split because "e" and "f" are hex digits and would otherwise be read as part of
  // the \xAF escape.
  f.Name = "na\xC3\xAF" "ef\xE2\x80\xA9.txt";
  odd.Files = {f};
  // Whole texts are compared, so the order of the fields is fixed too. An empty description or
  // message disappears, while "files" is written even when there are none.
  const Case cases[] = {
      {"no files", empty, R"({"v":1,"files":[]})"},
      {"full record", sample(),
       "{\"v\":1,\"description\":\"Offerte <2024> & bijlagen\","
       "\"message\":\"Beste Jan,\xE2\x80\xA8zie bijlage. Groet, Eline \xF0\x9F\x90\xA2\","
       "\"files\":[{\"id\":\"11111111-2222-4333-8444-555555555555\",\"name\":\"rapport.pdf\",\"size\":5242880,"
       "\"source\":\"local\",\"chunks\":2,\"type\":\"application/pdf\",\"modified\":\"2024-05-01T09:30:00.000Z\"},"
       "{\"id\":\"aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee\",\"name\":\"leeg bestand\",\"size\":0,"
       "\"source\":\"sharepoint\",\"chunks\":1}]}"},
      {"literal backslash-u2028", literal, R"({"v":1,"message":"a\\u2028b","files":[]})"},
      {"invalid UTF-8, controls, U+2029",
       odd,
       "{\"v\":1,\"description\":\"x\xEF\xBF\xBDy\\n\\\"q\\\"\\u0001\",\"files\":[{\"id\":\"" + kID1 +
           "\",\"name\":\"na\xC3\xAF" "ef\xE2\x80\xA9.txt\",\"size\":1,\"source\":\"local\",\"chunks\":1}]}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto got = marshalManifest(c.m);
    ASSERT_OK(got);
    EXPECT_EQ(*got, c.want);
  }
}

// Turns the escapes for U+2028 and U+2029 back into the characters. It has to read backslashes in
// pairs: after two of them "u2028" is ordinary text, after three the third one starts an escape.
TEST(MarshalManifest, UnescapeLineSeparators) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {R"("plain")", R"("plain")"},
      {R"(a\u2028b)", "a\xE2\x80\xA8" "b"},
      {R"(\u2029)", "\xE2\x80\xA9"},
      {R"(\\u2028)", R"(\\u2028)"},                  // escaped backslash, then text
      {R"(\\\u2028)", "\\\\\xE2\x80\xA8"},           // escaped backslash, then the escape
      {R"(\"\u2029\n)", "\\\"\xE2\x80\xA9\\n"},
      {R"(\u2027\u202a)", R"(\u2027\u202a)"},
      {R"(\u202)", R"(\u202)"},                      // cut short
      {"\\u2028\\", "\xE2\x80\xA8\\"},               // a final lone backslash is copied
      {R"(\u00e9\u2028)", "\\u00e9\xE2\x80\xA8"},
  };
  for (const auto& c : cases) EXPECT_EQ(unescapeLineSeparators(c.in), c.out) << c.in;
}

TEST(ValidateManifest, Rules) {
  // Changes a fresh copy of a valid manifest, so whatever is refused is refused because of that
  // one change.
  auto with = [](auto change) {
    Manifest m = sample();
    change(m);
    return m;
  };
  std::string e10000;
  // Each character takes two bytes, so the text is 20,000 bytes long but 10,000 code points. It
  // shows that the limit on the message counts code points.
  for (int i = 0; i < 10000; ++i) e10000 += "\xC3\xA9";
  // The first size that is refused. Up to 2^53 - 1 a double, the number type of JavaScript, still
  // holds each whole number exactly.
  const int64_t big = int64_t{1} << 53;
  struct Case {
    const char* what;
    Manifest m;
    Err want;  // empty: valid
  };
  // The version goes first, so a newer manifest is reported as unknown and not as invalid. The
  // limit of 10,000 is for the message, not the description. Names, types and times are not
  // checked, so code that uses them cannot rely on their form.
  const Case cases[] = {
      {"sample", sample(), {}},
      {"no files", with([](Manifest& m) { m.Files.clear(); }), {}},
      {"version 0", with([](Manifest& m) { m.V = 0; }), ErrUnknownVersion},
      {"version 2", with([](Manifest& m) { m.V = 2; }), ErrUnknownVersion},
      {"version before other rules", with([](Manifest& m) { m.V = 2; m.Files[0].ID = "x"; }), ErrUnknownVersion},
      {"10,000 code points", with([&](Manifest& m) { m.Message = e10000; }), {}},
      {"10,001 code points", with([&](Manifest& m) { m.Message = e10000 + "!"; }), ErrInvalidManifest},
      {"invalid bytes count one each", with([](Manifest& m) { m.Message = std::string(10001, '\xFF'); }), ErrInvalidManifest},
      {"long description", with([&](Manifest& m) { m.Description = e10000 + e10000; }), {}},
      {"upper-case file id", with([](Manifest& m) { m.Files[1].ID = "AAAAAAAA-BBBB-4CCC-8DDD-EEEEEEEEEEEE"; }), ErrInvalidManifest},
      {"size -1", with([](Manifest& m) { m.Files[0] = file(kID1, -1); }), ErrInvalidManifest},
      {"size 2^53 - 1", with([&](Manifest& m) { m.Files[0] = file(kID1, big - 1); }), {}},
      {"size 2^53", with([&](Manifest& m) { m.Files[0] = file(kID1, big); }), ErrInvalidManifest},
      {"chunk count off", with([](Manifest& m) { m.Files[0].Chunks = 1; }), ErrInvalidManifest},
      {"empty file with 0 chunks", with([](Manifest& m) { m.Files[1].Chunks = 0; }), ErrInvalidManifest},
      {"source letter case", with([](Manifest& m) { m.Files[0].Source = "Local"; }), ErrInvalidManifest},
      {"no source", with([](Manifest& m) { m.Files[0].Source = ""; }), ErrInvalidManifest},
      {"duplicate id", with([](Manifest& m) { m.Files[1] = file(kID1, 3, "sharepoint"); }), ErrInvalidManifest},
      {"name, type, modified free", with([](Manifest& m) { m.Files[0].Name = ""; m.Files[0].Modified = "gisteren"; }), {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Err e = validate(c.m);
    if (c.want) {
      EXPECT_THAT(e, IsErr(c.want));
    } else {
      EXPECT_OK(e);
    }
  }
}

TEST(SealedManifest, RoundTripLayoutAndFreshNonce) {
  Manifest m = sample();
  auto plain = marshalManifest(m);
  auto a = EncryptManifest(boxKey(), kBoxID, m);
  auto b = EncryptManifest(boxKey(), kBoxID, m);
  ASSERT_TRUE(plain && a && b);
  // One version byte, a nonce of 12 and a tag of 16 make 29.
  EXPECT_EQ(a->size(), plain->size() + 29);
  EXPECT_EQ((*a)[0], '\x01');
  // Two seals use the same key, and GCM loses its protection when a nonce is repeated under one
  // key. The nonce must therefore differ even for equal manifests.
  EXPECT_NE(a->substr(1, 12), b->substr(1, 12));

  for (const auto* sealed : {&*a, &*b}) {
    auto got = DecryptManifest(boxKey(), kBoxID, *sealed);
    ASSERT_OK(got);
    expectSame(*got, m);
  }

  Manifest v0 = sample();
  // validate refuses version 0, so sealing has to fill in the 1 before it validates.
  v0.V = 0;  // taken as 1 when sealing
  auto s0 = EncryptManifest(boxKey(), kBoxID, v0);
  ASSERT_OK(s0);
  auto got = DecryptManifest(boxKey(), kBoxID, *s0);
  ASSERT_OK(got);
  EXPECT_EQ(got->V, 1);
}

TEST(SealedManifest, SealRefusals) {
  Manifest bad = sample();
  bad.Files[0].Chunks = 9;
  Manifest v2 = sample();
  v2.V = 2;
  struct Case {
    const char* what;
    BoxKey key;
    std::string boxID;
    Manifest m;
    Err want;
  };
  // The second case has both a bad manifest and a bad box id, which fixes the order: the
  // manifest's error is the one reported.
  const Case cases[] = {
      {"upper-case box id", boxKey(), "0B8E4C1A-2F3D-4E5F-9A6B-7C8D9E0F1A2B", sample(), ErrInvalidID},
      {"validation before box id", boxKey(), "nope", bad, ErrInvalidManifest},
      {"version 2", boxKey(), kBoxID, v2, ErrUnknownVersion},
      {"zero key", BoxKey{}, kBoxID, sample(), ErrInvalidKey},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_THAT(ErrOf(EncryptManifest(c.key, c.boxID, c.m)), IsErr(c.want));
  }
}

TEST(SealedManifest, SizeLimitOnBothSides) {
  Manifest m;
  m.V = 1;
  // One character and not none, because an empty description would drop its field name and quotes
  // from the text as well.
  m.Description = "x";
  const size_t overhead = marshalManifest(m)->size() - 1;
  const size_t maxPlain = 1048576 - 29;  // 1,048,547

  // "x" needs no escape, so each one adds exactly one byte, and the JSON comes out at maxPlain
  // bytes.
  m.Description = std::string(maxPlain - overhead, 'x');
  auto atLimit = EncryptManifest(boxKey(), kBoxID, m);
  ASSERT_OK(atLimit);
  EXPECT_EQ(atLimit->size(), 1048576u);
  EXPECT_OK(DecryptManifest(boxKey(), kBoxID, *atLimit));

  m.Description += 'x';
  // A single byte over the limit is refused when sealing, so no manifest is written that could not
  // be opened again.
  EXPECT_THAT(ErrOf(EncryptManifest(boxKey(), kBoxID, m)), IsErr(ErrManifestTooLarge));

  // The extra byte would also spoil the tag. That the answer is "too large" shows that the size is
  // checked before decryption.
  std::string tooBig = *atLimit + '\0';
  EXPECT_THAT(ErrOf(DecryptManifest(boxKey(), kBoxID, tooBig)), IsErr(ErrManifestTooLarge));
  EXPECT_THAT(ErrOf(DecryptManifest(boxKey(), "bad", tooBig)), IsErr(ErrInvalidID));  // id first
}

TEST(SealedManifest, OpenRefusals) {
  auto sealed = EncryptManifest(boxKey(), kBoxID, sample());
  ASSERT_OK(sealed);
  auto changed = [&](auto change) {
    std::string s = *sealed;
    change(s);
    return s;
  };
  // Exactly the smallest possible length. From 29 bytes on the version byte is looked at; anything
  // shorter is ErrDecrypt, even if it starts with 2.
  std::string v2Short(29, '\0');
  v2Short[0] = 0x02;
  struct Case {
    const char* what;
    BoxKey key;
    std::string boxID;
    std::string sealed;
    Err want;
  };
  // Byte 0 is the version, 1 to 12 the nonce, then the ciphertext and at the end the tag. Bytes 5
  // and 20 thus lie in the nonce and the ciphertext. A change to any of these parts gives the same
  // ErrDecrypt, without saying which one it was.
  const Case cases[] = {
      {"upper-case box id", boxKey(), "0B8E4C1A-2F3D-4E5F-9A6B-7C8D9E0F1A2B", *sealed, ErrInvalidID},
      {"another box id", boxKey(), kOtherBoxID, *sealed, ErrDecrypt},
      {"another key", boxKey(2), kBoxID, *sealed, ErrDecrypt},
      {"zero key", BoxKey{}, kBoxID, *sealed, ErrInvalidKey},
      {"28 bytes", boxKey(), kBoxID, changed([](auto& s) { s.resize(28); }), ErrDecrypt},
      {"28 bytes, version 2", boxKey(), kBoxID, changed([](auto& s) { s.resize(28); s[0] = 2; }), ErrDecrypt},
      {"empty", boxKey(), kBoxID, {}, ErrDecrypt},
      {"29 bytes, version 2", boxKey(), kBoxID, v2Short, ErrUnknownVersion},
      {"version byte 2", boxKey(), kBoxID, changed([](auto& s) { s[0] = 2; }), ErrUnknownVersion},
      {"nonce changed", boxKey(), kBoxID, changed([](auto& s) { s[5] ^= 1; }), ErrDecrypt},
      {"ciphertext changed", boxKey(), kBoxID, changed([](auto& s) { s[20] ^= 1; }), ErrDecrypt},
      {"tag changed", boxKey(), kBoxID, changed([](auto& s) { s.back() ^= 1; }), ErrDecrypt},
      {"cut short", boxKey(), kBoxID, changed([](auto& s) { s.pop_back(); }), ErrDecrypt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_THAT(ErrOf(DecryptManifest(c.key, c.boxID, c.sealed)), IsErr(c.want));
  }
}

TEST(SealedManifest, DecodingAndValidationAfterOpening) {
  const std::string id = kID1;
  struct Case {
    std::string plain;
    Err want;  // empty: opens
    // Has a default so that the cases that expect an error can leave it out.
    size_t files = 0;
  };
  // Field names match in any letter case, unknown fields are skipped, and null for files, message
  // or description counts as absent. A missing or null version is treated as an unknown one.
  // Numbers must be written as whole numbers: even 1.0 is refused as a version.
  const Case cases[] = {
      {R"({"v":2,"files":[]})", ErrUnknownVersion},
      {R"({"files":[]})", ErrUnknownVersion},
      {R"({"v":null})", ErrUnknownVersion},
      {"null", ErrUnknownVersion},
      {R"({"v":1})", {}, 0},
      {R"({"v":1,"files":null,"message":null,"description":null})", {}, 0},
      {R"({"V":1,"Extra":[1,2],"FILES":[{"ID":")" + id + R"(","Name":"a","SIZE":5,"Source":"local","Chunks":1,"x":0}]})", {}, 1},
      {"", ErrInvalidManifest},
      {"not json", ErrInvalidManifest},
      {R"([{"v":1}])", ErrInvalidManifest},
      {R"({"v":"1"})", ErrInvalidManifest},
      {R"({"v":1.0})", ErrInvalidManifest},
      {R"({"v":1,"files":{}})", ErrInvalidManifest},
      {R"({"v":1,"files":[null]})", ErrInvalidManifest},
      {R"({"v":1,"files":[{"id":")" + id + R"(","size":1.5,"source":"local","chunks":1}]})", ErrInvalidManifest},
      {R"({"v":1,"files":[{"id":")" + id + R"(","size":-1,"source":"local","chunks":1}]})", ErrInvalidManifest},
      {R"({"v":1,"files":[{"id":")" + id + R"(","size":1,"source":"local","chunks":1},)"
       R"({"id":")" + id + R"(","size":2,"source":"sharepoint","chunks":1}]})", ErrInvalidManifest},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.plain);
    auto got = DecryptManifest(boxKey(), kBoxID, sealText(c.plain));
    if (c.want) {
      EXPECT_THAT(ErrOf(got), IsErr(c.want));
      // After a refusal there is no manifest whose files could be counted.
      continue;
    }
    ASSERT_OK(got);
    EXPECT_EQ(got->Files.size(), c.files);
  }

  // What the case-insensitive entry above reads.
  auto got = DecryptManifest(boxKey(), kBoxID, sealText(cases[6].plain));
  ASSERT_TRUE(got && got->Files.size() == 1);
  EXPECT_EQ(got->Files[0].ID, id);
  EXPECT_EQ(got->Files[0].Name, "a");
  EXPECT_EQ(got->Files[0].Size, 5);
}

}  // namespace
}  // namespace zelvo::kistcrypto
