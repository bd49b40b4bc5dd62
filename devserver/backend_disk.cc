// The built-in disk store: pieces arrive at the service's own storage
// endpoints (store.h, PutPiece) and lie as files under
// DIR/boxes/<box id>/files/<file id>/b<index> or p<part>. The store's
// records hold their lengths and sums, so what is held is what the records
// say; the start reconciles records and files.
#include <fcntl.h>

#include <filesystem>
#include <span>

#include "base/files.h"
#include "base/random.h"
#include "devserver/backend.h"
#include "devserver/store.h"

namespace zelvo::devserver {

namespace {

class DiskBackend final : public Backend {
 public:
  explicit DiskBackend(const BackendContext& c) : dir_(c.dataDir), log_(c.logger) {}

  std::string_view Name() const override { return "disk"; }
  std::string Stamp() const override { return "disk"; }
  bool ReceivesPieces() const override { return true; }
  Err CheckSettings(const UploadSettings&) const override { return {}; }
  // Set once before the service serves, under the store's lock like every
  // call that reads it.
  void SetBaseURL(const std::string& url) override { baseURL_ = url; }

  Result<std::string> BlockTemplate(const std::string& boxId, const FileRec& f, const Grant& g) override {
    return baseURL_ + "/storage/" + boxId + "/" + f.id + "/blocks?t=" + std::string(g.token) + "&blockid={blockId}";
  }
  Result<std::string> PartURL(const std::string& boxId, const FileRec& f, int64_t part, const Grant& g) override {
    return baseURL_ + "/storage/" + boxId + "/" + f.id + "/parts/" + std::to_string(part) + "?t=" + std::string(g.token);
  }

  Result<Holding> Held(const std::string&, const FileRec& f) override { return f.pieces; }
  // The pieces stay where they are; a chunk is read from its piece.
  Err Commit(const std::string&, const FileRec&, const Holding&) override { return {}; }

  Err Remove(const std::string& boxId, const std::string& fileId) override {
    // Moved aside first, so that a crash never leaves half a file's pieces.
    std::string path = dir_ + "/boxes/" + boxId + "/files/" + fileId;
    auto name = NewUUID();
    std::string aside = dir_ + "/trash/" + (name ? *name : std::string("x"));
    if (::rename(path.c_str(), aside.c_str()) != 0) {
      if (errno == ENOENT) return {};
      aside = path;
    }
    std::error_code ec;
    std::filesystem::remove_all(aside, ec);
    if (ec) log_.Warn("opruimen mislukt", {{"path", aside}, {"err", ec.message()}});
    return {};
  }

  Result<std::string> ReadRange(const std::string& boxId, const FileRec& f, int64_t n, int64_t offset,
                                int64_t length) override {
    std::string path = dir_ + "/boxes/" + boxId + "/files/" + f.id + (f.Parts() ? "/p" : "/b") + std::to_string(n);
    auto file = fs::OpenRegular(path, O_RDONLY);
    if (!file) return Fail(file.error());
    std::string out(static_cast<size_t>(length), '\0');
    auto got = file->ReadAt(std::span(reinterpret_cast<uint8_t*>(out.data()), out.size()), offset);
    if (!got) return Fail(got.error());
    out.resize(*got);
    return out;
  }

 private:
  const std::string dir_;
  const log::Logger log_;
  std::string baseURL_;
};

}  // namespace

std::unique_ptr<Backend> NewDiskBackend(const BackendContext& c) { return std::make_unique<DiskBackend>(c); }

}  // namespace zelvo::devserver
