// Writes sealed chunks and manifests, with their plaintexts and keys, as a
// JSON file for webcrypto_check.mjs, which opens them with Node.js's own
// WebCrypto. Usage: kistcrypto_fixture OUT.json
#include <cstdio>
#include <fstream>
#include <iostream>

#include "base/base64.h"
#include "base/json.h"
#include "base/random.h"
#include "base/strings.h"
#include "kistcrypto/internal.h"

namespace zelvo::kistcrypto {
namespace {

// The same records as `manifests` in webcrypto_check.mjs, which rebuilds
// their expected bytes with JSON.stringify.
std::vector<Manifest> manifests() {
  Manifest full;
  full.V = 1;
  full.Description = "Offerte <2024> & \"bijlagen\"";
  full.Message = "Beste J\xC3\xBCrgen,\xE2\x80\xA8zie de bijlagen.\nGroet \xF0\x9F\x90\xA2 (typ \\u2028 niet)";
  ManifestFile a;
  a.ID = "11111111-2222-4333-8444-555555555555";
  a.Name = "r\xC3\xA9sum\xC3\xA9\xE2\x80\xA9.pdf";
  // One byte more than the full 4194304-byte chunk that run seals, so the count has to take in a
  // short last chunk.
  a.Size = 4194305;
  a.Source = "local";
  a.Chunks = ChunkCount(a.Size);
  a.Type = "application/pdf";
  a.Modified = "2024-05-01T09:30:00.000Z";
  ManifestFile b;
  b.ID = "aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee";
  b.Name = "\xE6\x97\xA5\xE6\x9C\xAC.txt";
  b.Size = 0;
  b.Source = "sharepoint";
  // An empty file still has one chunk, matching the zero-length row marked last in run's table.
  b.Chunks = 1;
  full.Files = {a, b};
  Manifest empty;
  empty.V = 1;
  return {full, empty};
}

// Returns at the first failure, before the output is opened, so a failed derivation or encryption
// leaves an existing file at `path` untouched.
Err run(const char* path) {
  auto boxKey = GenerateBoxKey();
  if (!boxKey) return boxKey.error();
  const std::string boxID = "0b8e4c1a-2f3d-4e5f-9a6b-7c8d9e0f1a2b";

  struct Chunk {
    std::string fileID;
    int64_t index;
    bool last;
    size_t size;
  };
  // The last index is 2^32 + 5: cut to 32 bits it would become 5. It stays below 2^53, so a
  // JavaScript number holds it exactly.
  const Chunk chunks[] = {
      {"6f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a4b", 0, true, 0},               // an empty file
      {"11111111-2222-4333-8444-555555555555", 0, false, 4194304},         // a full chunk ...
      {"11111111-2222-4333-8444-555555555555", 1, true, 1},                // ... and the short last one
      {"22222222-3333-4444-9555-666666666666", 4294967301, false, 1000},  // index beyond 32 bits
  };

  json::Ordered out = json::Ordered::object();
  out["boxKey"] = EncodeKey(*boxKey);
  auto mk = DeriveManifestKey(*boxKey);
  if (!mk) return mk.error();
  out["manifestKey"] = HexEncode(*mk);
  Wipe(*mk);

  json::Ordered cs = json::Ordered::array();
  for (const auto& c : chunks) {
    auto fk = DeriveFileKey(*boxKey, c.fileID);
    if (!fk) return fk.error();
    std::vector<uint8_t> plain(c.size);
    if (Err e = RandomBytes(plain)) return e;
    auto sealed = EncryptChunk(*fk, c.fileID, c.index, c.last, plain);
    if (!sealed) return sealed.error();
    json::Ordered o = json::Ordered::object();
    o["fileId"] = c.fileID;
    o["fileKey"] = HexEncode(*fk);
    o["index"] = c.index;
    o["last"] = c.last;
    o["plaintext"] = base64::EncodeStd(plain);
    o["sealed"] = base64::EncodeStd(*sealed);
    cs.push_back(std::move(o));
    Wipe(*fk);
  }
  out["chunks"] = std::move(cs);

  json::Ordered ms = json::Ordered::array();
  for (const auto& m : manifests()) {
    // EncryptManifest takes the record, not its bytes, so the plaintext is marshalled here
    // separately; both must come from the same `m`.
    auto plain = marshalManifest(m);
    if (!plain) return plain.error();
    auto sealed = EncryptManifest(*boxKey, boxID, m);
    if (!sealed) return sealed.error();
    json::Ordered o = json::Ordered::object();
    o["boxId"] = boxID;
    o["plaintext"] = base64::EncodeStd(*plain);
    o["sealed"] = base64::EncodeStd(*sealed);
    ms.push_back(std::move(o));
  }
  out["manifests"] = std::move(ms);
  // Wiped only now, because the key is needed for each chunk and manifest above.
  Wipe(*boxKey);

  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << json::Encode(out);
  // Closing flushes what is still buffered, so the test after it catches a failed open, write or
  // final flush alike.
  f.close();
  if (!f) return Err::New(std::string("cannot write ") + path);
  return {};
}

}  // namespace
}  // namespace zelvo::kistcrypto

int main(int argc, char** argv) {
  // Exit code 2 means wrong usage; 1 means that run failed.
  if (argc != 2) {
    std::cerr << "usage: kistcrypto_fixture OUT.json\n";
    return 2;
  }
  if (zelvo::Err e = zelvo::kistcrypto::run(argv[1])) {
    std::cerr << "kistcrypto_fixture: " << e.Text() << "\n";
    return 1;
  }
  return 0;
}
