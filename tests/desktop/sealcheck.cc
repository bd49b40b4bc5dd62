// Checks what the development service holds for one box against the files
// that went in, using only the key from the share link: the latest sealed
// manifest must open under that key and list the files, and every stored
// chunk must be exactly the sealed form of the original bytes (sealing is
// deterministic for key, file id and index, so equal bytes mean the stored
// chunk opens to the original).
//   sealcheck DATA_DIR BOX_ID KEY_TEXT FILE...
// Prints the box's description ("description: TEXT"), then one line per
// file ("ok NAME" or what differs), and exits 0 only
// when the manifest lists exactly the given files and all match.
#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "base/files.h"
#include "kistcrypto/kistcrypto.h"

namespace kc = zelvo::kistcrypto;

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: sealcheck DATA_DIR BOX_ID KEY_TEXT FILE...\n");
    return 2;
  }
  const std::string box = std::string(argv[1]) + "/boxes/" + argv[2];
  auto key = kc::DecodeKey(argv[3]);
  if (!key) {
    std::printf("bad key: %s\n", key.error().Text().c_str());
    return 1;
  }
  int64_t latest = 0;
  for (const auto& e : std::filesystem::directory_iterator(box)) {
    const std::string n = e.path().filename().string();
    if (n.starts_with("manifest-")) latest = std::max<int64_t>(latest, std::stoll(n.substr(9)));
  }
  auto sealed = zelvo::fs::ReadFile(box + "/manifest-" + std::to_string(latest));
  if (!sealed) {
    std::printf("no manifest: %s\n", sealed.error().Text().c_str());
    return 1;
  }
  auto m = kc::DecryptManifest(*key, argv[2], *sealed);
  if (!m) {
    std::printf("manifest does not open: %s\n", m.error().Text().c_str());
    return 1;
  }
  std::printf("description: %s\n", m->Description.c_str());
  std::map<std::string, std::string> wanted;  // name -> local path
  for (int i = 4; i < argc; i++) wanted[std::filesystem::path(argv[i]).filename().string()] = argv[i];
  bool good = m->Files.size() == wanted.size();
  if (!good) std::printf("manifest lists %zu files, expected %zu\n", m->Files.size(), wanted.size());
  for (const auto& f : m->Files) {
    auto it = wanted.find(f.Name);
    if (it == wanted.end()) {
      std::printf("unexpected %s\n", f.Name.c_str());
      good = false;
      continue;
    }
    auto plain = zelvo::fs::ReadFile(it->second);
    auto fk = kc::DeriveFileKey(*key, f.ID);
    if (!plain || !fk || static_cast<int64_t>(plain->size()) != f.Size) {
      std::printf("size differs %s\n", f.Name.c_str());
      good = false;
      continue;
    }
    const int64_t chunk = 4 << 20;
    const int64_t n = kc::ChunkCount(f.Size);
    bool same = true;
    for (int64_t i = 0; i < n && same; i++) {
      const int64_t from = i * chunk;
      const int64_t len = std::min<int64_t>(chunk, f.Size - from);
      auto want = kc::EncryptChunk(*fk, f.ID, i, i + 1 == n,
                                   std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(plain->data()) + from, len));
      auto got = zelvo::fs::ReadFile(box + "/files/" + f.ID + "/b" + std::to_string(i));
      same = want && got && *want == *got;
    }
    std::printf("%s %s\n", same ? "ok" : "differs", f.Name.c_str());
    good = good && same;
  }
  return good ? 0 : 1;
}
