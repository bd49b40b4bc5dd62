// The manifest: its exact plaintext bytes, its rules, and its sealed form.
#include <algorithm>
#include <cstring>
#include <exception>
#include <unordered_set>

#include "base/json.h"
#include "base/random.h"
#include "kistcrypto/internal.h"

namespace zelvo::kistcrypto {

namespace {

// Turns a manifest into a sealed byte string and back, bound to one box through the associated
// data. Encrypting runs validate, marshalManifest and sealManifest in that order; decrypting runs
// openManifest, decodeManifest and validate, so both directions hold a manifest to the same rules.
// The sealed form is one version byte, the nonce, then what the cipher writes. The functions share
// no mutable state.
constexpr std::string_view kManifestLabel = "zelvo/v1/manifest";
constexpr uint8_t kManifestVersion = 0x01;
constexpr size_t kMaxMessage = 10000;  // code points

json::Ordered encodeFile(const ManifestFile& f) {
  json::Ordered o = json::Ordered::object();
  o["id"] = f.ID;
  o["name"] = f.Name;
  o["size"] = f.Size;
  o["source"] = f.Source;
  o["chunks"] = f.Chunks;
  // An empty type or modified leaves its key out instead of writing an empty string, which changes
  // the plaintext bytes.
  if (!f.Type.empty()) o["type"] = f.Type;
  if (!f.Modified.empty()) o["modified"] = f.Modified;
  return o;
}

Err decodeFile(const json::Value& v, ManifestFile& f) {
  return json::Reader(v)
      .Str("id", f.ID)
      .Str("name", f.Name)
      .Int("size", f.Size)
      .Str("source", f.Source)
      .Int("chunks", f.Chunks)
      .Str("type", f.Type)
      .Str("modified", f.Modified)
      .Done();
}

Err decodeManifest(std::string_view text, Manifest& m) {
  try {
    auto v = json::Parse(text);
    if (!v) return v.error();
    return json::Reader(*v)
        .Int("v", m.V)
        .Str("description", m.Description)
        .Str("message", m.Message)
        .List<ManifestFile>("files", m.Files, decodeFile)
        .Done();
  } catch (const std::exception& e) {
    // Exceptions stop here, so callers see a failed decode only as an Err; m may then be partly
    // filled.
    return Err::New(e.what());
  }
}

std::span<const uint8_t> bytesOf(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

}  // namespace

std::string unescapeLineSeparators(std::string s) {
  // Both escapes begin with these characters, so text without them is returned as it came.
  if (s.find("\\u202") == std::string::npos) return s;
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    // A backslash in last place is copied alone, which keeps s[i + 1] below in range.
    if (s[i] != '\\' || i + 1 >= s.size()) {
      out += s[i++];
      continue;
    }
    if (s.compare(i, 6, "\\u2028") == 0 || s.compare(i, 6, "\\u2029") == 0) {
      // U+2028 and U+2029 are E2 80 A8 and E2 80 A9 in UTF-8, so only the last byte depends on the
      // escape's final digit.
      out += "\xE2\x80";
      out += s[i + 5] == '8' ? '\xA8' : '\xA9';
      i += 6;
      continue;
    }
    out += s[i];  // any other escape, "\\" among them, is kept as a pair
    out += s[i + 1];
    i += 2;
  }
  return out;
}

Result<std::string> marshalManifest(const Manifest& m) {
  try {
    json::Ordered o = json::Ordered::object();
    o["v"] = m.V;
    if (!m.Description.empty()) o["description"] = m.Description;
    if (!m.Message.empty()) o["message"] = m.Message;
    o["files"] = json::List(m.Files, encodeFile);
    // json::Encode already writes U+2028 and U+2029 raw; the pass keeps
    // that byte contract even if the encoder ever escapes them.
    return unescapeLineSeparators(json::Encode(o));
  } catch (const std::exception& e) {
    return Fail(Err::New(e.what()));
  }
}

// Stops at the first broken rule. An empty file list passes.
Err validate(const Manifest& m) {
  if (m.V != 1) return ErrUnknownVersion;
  if (json::CountCodePoints(m.Message) > kMaxMessage) return ErrInvalidManifest;
  // The views point into the IDs held by m, which outlives the set and is not changed here.
  std::unordered_set<std::string_view> seen;
  for (const auto& f : m.Files) {
    if (!ValidID(f.ID)) return ErrInvalidManifest;
    // The range is checked first, so ChunkCount is never asked about a negative or oversized file.
    if (f.Size < 0 || f.Size > MaxFileSize) return ErrInvalidManifest;
    if (f.Chunks != ChunkCount(f.Size)) return ErrInvalidManifest;
    if (f.Source != "local" && f.Source != "sharepoint") return ErrInvalidManifest;
    if (!seen.insert(f.ID).second) return ErrInvalidManifest;
  }
  return {};
}

std::array<uint8_t, ManifestAADSize> manifestAAD(std::string_view boxID) {
  std::array<uint8_t, ManifestAADSize> a{};
  // The label fills bytes 0 to 16 and the box ID starts at byte 18, so the zero byte separates the
  // two.
  std::memcpy(a.data(), kManifestLabel.data(), kManifestLabel.size());  // byte 17 stays 0x00
  // The cap of 36 bounds the copy; sealManifest and openManifest have already checked the ID with
  // ValidID.
  std::memcpy(a.data() + kManifestLabel.size() + 1, boxID.data(), std::min<size_t>(boxID.size(), 36));
  return a;
}

Result<std::string> sealManifest(const BoxKey& boxKey, std::string_view boxID,
                                 std::span<const uint8_t, NonceSize> nonce, std::string_view plaintext) {
  if (!ValidID(boxID)) return Fail(ErrInvalidID);
  // Leaves room for the overhead, so a sealed result never exceeds the size that openManifest
  // accepts.
  if (plaintext.size() > MaxSealedManifest - ManifestOverhead) return Fail(ErrManifestTooLarge);
  auto key = DeriveManifestKey(boxKey);
  if (!key) return Fail(key.error());
  auto g = newGCM(*key, GCM::Dir::Seal);
  Wipe(*key);  // the context holds its own key schedule
  // Looked at only after the wipe, so the derived key is cleared when the context could not be
  // made too.
  if (!g) return Fail(g.error());

  std::string out(ManifestOverhead + plaintext.size(), '\0');
  auto* o = reinterpret_cast<uint8_t*>(out.data());
  o[0] = kManifestVersion;
  std::memcpy(o + 1, nonce.data(), NonceSize);
  if (Err e = g->Seal(nonce, manifestAAD(boxID), bytesOf(plaintext), o + 1 + NonceSize)) return Fail(e);
  return out;
}

Result<std::string> openManifest(const BoxKey& boxKey, std::string_view boxID, std::span<const uint8_t> sealed) {
  if (!ValidID(boxID)) return Fail(ErrInvalidID);
  if (sealed.size() > MaxSealedManifest) return Fail(ErrManifestTooLarge);
  // Must come before sealed[0] is read and before TagSize is subtracted from the body's size,
  // which would wrap round on a short input.
  if (sealed.size() < ManifestOverhead) return Fail(ErrDecrypt);
  if (sealed[0] != kManifestVersion) return Fail(ErrUnknownVersion);
  auto key = DeriveManifestKey(boxKey);
  if (!key) return Fail(key.error());
  auto g = newGCM(*key, GCM::Dir::Open);
  Wipe(*key);
  if (!g) return Fail(g.error());

  auto nonce = sealed.subspan<1, NonceSize>();
  auto body = sealed.subspan(1 + NonceSize);
  std::string plain(body.size() - TagSize, '\0');
  // On failure the buffer is dropped and only the error is returned.
  if (Err e = g->Open(nonce, manifestAAD(boxID), body, reinterpret_cast<uint8_t*>(plain.data()))) {
    return Fail(e);
  }
  return plain;
}

Result<std::string> EncryptManifest(const BoxKey& boxKey, std::string_view boxID, Manifest m) {
  // A version left at 0 becomes 1 before validate, which accepts nothing else; m is a copy, so the
  // caller's manifest stays as it was.
  if (m.V == 0) m.V = 1;
  if (Err e = validate(m)) return Fail(e);
  auto plain = marshalManifest(m);
  if (!plain) return Fail(Wrap("inhoudslijst coderen", plain.error()));
  // GCM loses its protection when a nonce repeats under one key, so each call draws a new one.
  std::array<uint8_t, NonceSize> nonce;
  if (Err e = RandomBytes(nonce)) return Fail(Wrap("nonce genereren", e));
  return sealManifest(boxKey, boxID, nonce, *plain);
}

Result<Manifest> DecryptManifest(const BoxKey& boxKey, std::string_view boxID, std::span<const uint8_t> sealed) {
  auto plain = openManifest(boxKey, boxID, sealed);
  if (!plain) return Fail(plain.error());
  Manifest m;
  // Any decoding error becomes ErrInvalidManifest, while errors from openManifest and validate are
  // passed on unchanged.
  if (decodeManifest(*plain, m)) return Fail(ErrInvalidManifest);
  if (Err e = validate(m)) return Fail(e);
  return m;
}

}  // namespace zelvo::kistcrypto
