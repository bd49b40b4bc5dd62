// Choosing the store at start, and the data folder's stamp of it.
#include "devserver/backend.h"

#include <filesystem>

#include "base/files.h"
#include "devserver/azure.h"
#include "devserver/store.h"

namespace zelvo::devserver {

namespace {

// The data folder remembers which store holds its pieces: its records mean
// nothing to another one, so a start with another store is refused rather
// than answering "incomplete" for every file. A folder without a stamp is
// from before there was a choice, so the disk store's.
Err checkStamp(const std::string& dir, const Backend& b) {
  if (Err e = fs::MkdirAll(dir)) return e;
  std::string want = b.Stamp() + "\n";
  auto have = fs::ReadFile(dir + "/storage");
  if (!have) {
    if (!Is(have.error(), fs::ErrNotExist)) return have.error();
    std::error_code ec;
    bool used = std::filesystem::exists(dir + "/boxes", ec) && !std::filesystem::is_empty(dir + "/boxes", ec);
    if (!used) return fs::WriteFileAtomic(dir, ".storage-", "storage", want, "opslag vastleggen", "opslag vastleggen");
    have = std::string("disk\n");
    if (want == *have) return fs::WriteFileAtomic(dir, ".storage-", "storage", want, "opslag vastleggen", "opslag vastleggen");
  }
  if (*have != want) {
    std::string was = have->substr(0, have->find('\n'));
    return Err::New("devserver: de map " + dir + " hoort bij de opslag \"" + was + "\", niet bij \"" + b.Stamp() +
                    "\"; kies een andere --data of dezelfde opslag");
  }
  return {};
}

}  // namespace

Result<std::unique_ptr<Backend>> OpenBackend(const StorageSettings& s, const UploadSettings& u,
                                             const BackendContext& c) {
  if (c.dataDir.empty()) return Fail(Err::New("devserver: geen map voor de gegevens"));
  std::unique_ptr<Backend> b;
  if (s.backend == "disk") {
    b = NewDiskBackend(c);
  } else if (s.backend == "azure") {
    auto a = NewAzureBackend(s.azure, c);
    if (!a) return Fail(a.error());
    b = std::move(*a);
  } else if (s.backend == "s3") {
    auto s3 = NewS3Backend(s.s3, c);
    if (!s3) return Fail(s3.error());
    b = std::move(*s3);
  } else {
    return Fail(Err::New("devserver: onbekende opslag \"" + s.backend + "\" (disk, azure of s3)"));
  }
  if (Err e = b->CheckSettings(u)) return Fail(e);
  if (Err e = checkStamp(c.dataDir, *b)) return Fail(e);
  return b;
}

}  // namespace zelvo::devserver
