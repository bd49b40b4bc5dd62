// The development service's state: boxes, manifests, files, upload
// credentials and stored pieces, kept on disk so that a restart on the same
// folder continues where the last run stopped. Every refusal is an error
// carrying a Refusal (records.h); anything else is a failure of the disk.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors.h"
#include "base/files.h"
#include "base/log.h"
#include "base/time.h"
#include "devserver/backend.h"
#include "devserver/records.h"

namespace zelvo::devserver {

// How files are uploaded, chosen per file at its first registration.
struct UploadSettings {
  std::string mode = "blocks";  // "blocks" or "parts"
  int64_t blocksPerPart = 4;    // parts mode: 2 to 8
  std::chrono::seconds ticketTTL{900};
};
Err CheckSettings(const UploadSettings& s);

struct Limits {
  int64_t maxFileBytes = 0;  // plaintext; 0 for no limit
  int64_t maxBoxBytes = 0;   // plaintext of all files; 0 for no limit
  int64_t maxExpiryDays = 30;  // 0 for no limit
};

struct StoreOptions {
  std::string dir;  // the data folder
  UploadSettings upload;
  Limits limits;
  std::function<Time()> now;  // the service's clock
  log::Logger logger;
  std::unique_ptr<Backend> backend;  // where the pieces go; the disk store when empty
  // With false, an answer waits for the page cache, not for the disk: what
  // was answered survives a kill of the service, not a crash of the system.
  bool sync = true;
};

struct RegisterRequest {
  std::string fileId;
  int64_t chunks = 0;
  int64_t cipherSize = 0;
  std::vector<std::string> uploadModes;  // empty means "blocks" only
};

struct ManifestData {
  std::string bytes;
  int64_t version = 0;
};

// The precondition of a manifest write: If-Match (a version, or any existing
// manifest) and If-None-Match "*" (none may exist yet).
struct Precondition {
  bool ifMatchAny = false;
  std::optional<int64_t> ifMatch;
  bool ifNoneMatchAny = false;
};

enum class PieceKind { Block, Part };

struct PieceUpload {
  std::string boxId;
  std::string fileId;
  std::string token;
  PieceKind kind = PieceKind::Block;
  int64_t index = 0;  // chunk index or part number
  int64_t size = -1;  // the body's length; -1 while it is not known
};

// A piece being received: checked against its credential first, then
// written to a temporary file in the file's folder as its bytes arrive.
// Dropped unfinished, it leaves nothing behind.
class PieceIntake {
 public:
  ~PieceIntake();
  PieceIntake(const PieceIntake&) = delete;
  PieceIntake& operator=(const PieceIntake&) = delete;
  Err Write(std::string_view data);
  int64_t Size() const { return size_; }

 private:
  friend class Store;
  PieceIntake() = default;
  Err flush();
  fs::File file_;
  std::string path_;
  std::string buf_;
  int64_t size_ = 0;
  int64_t started_ = 0;  // bytes handed to the disk's write-back so far
  bool sync_ = true;
  bool done_ = false;
};

// Decides, once the credential of a storage request is known by its serial,
// whether storage refuses it anyway (a switched-on fault).
using StorageGate = std::function<Err(uint64_t serial)>;

// A box's journal: lines appended under the store lock (a write into the
// page cache), made durable outside it. Requests that wait at once share
// one sync.
class Journal {
 public:
  Journal(fs::File f, int64_t size, bool sync) : file_(std::move(f)), sync_(sync), written_(size), durable_(size) {}
  // Appends one line; on failure nothing of it stays. Expects the store lock.
  Result<int64_t> Append(std::string_view line);
  // Returns once everything up to `offset` is on stable storage.
  Err SyncTo(int64_t offset);
  int64_t Written() const { return written_.load(); }
  const std::string& Path() const { return file_.path(); }

 private:
  fs::File file_;
  const bool sync_;
  std::atomic<int64_t> written_;
  std::mutex syncMu_;
  int64_t durable_;  // guarded by syncMu_
  bool broken_ = false;  // a failed append could not be undone; guarded by the store lock
};

// What a request waits for before it answers: its journal lines on disk.
struct Pending {
  std::shared_ptr<Journal> journal;
  int64_t offset = 0;
  Err Wait() const { return journal ? journal->SyncTo(offset) : Err(); }
};

class Store {
 public:
  static Result<std::unique_ptr<Store>> Open(StoreOptions o);
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // The origin that storage URLs point at, known once the port is bound.
  void SetBaseURL(std::string url);
  UploadSettings Settings() const;
  Err SetSettings(const UploadSettings& s);
  const Limits& GetLimits() const { return limits_; }
  const Backend& GetBackend() const { return *backend_; }
  // The serial the next credential will get.
  uint64_t NextSerial() const { return serial_.load(); }

  Result<BoxRec> CreateBox(const std::string& account, const std::string& id, const std::string& recipient,
                           const std::string& expiresAt);
  std::vector<BoxRec> ListBoxes(const std::string& account);
  Result<BoxRec> GetBox(const std::string& account, const std::string& id);
  Err DeleteBox(const std::string& account, const std::string& id);

  Result<ManifestData> GetManifest(const std::string& account, const std::string& id);
  Result<int64_t> PutManifest(const std::string& account, const std::string& id, std::string_view bytes,
                              const Precondition& pre);

  Result<Ticket> RegisterFile(const std::string& account, const std::string& boxId, const RegisterRequest& req);
  struct PartURLsAnswer {
    std::vector<PartURL> urls;
    std::optional<Time> expiresAt;
  };
  Result<PartURLsAnswer> PartURLs(const std::string& account, const std::string& boxId, const std::string& fileId,
                                  const std::vector<int64_t>& parts);
  // `forget` names chunks to drop before completing (a fault for tests).
  Result<FileRec> CompleteFile(const std::string& account, const std::string& boxId, const std::string& fileId,
                               const std::vector<int64_t>& forget);
  Err DeleteFile(const std::string& account, const std::string& boxId, const std::string& fileId);

  Result<BoxRec> Share(const std::string& account, const std::string& boxId, int64_t manifestVersion,
                       int64_t fileCount, const std::vector<std::string>& recipients);
  Result<BoxRec> Revoke(const std::string& account, const std::string& boxId);

  // Storage: one block or part, checked against the credential in its
  // URL before its body is taken (`up.size` may be unknown then) and again
  // once it is all there, when it is stored.
  Result<std::unique_ptr<PieceIntake>> BeginPiece(const PieceUpload& up, const StorageGate& gate);
  Err FinishPiece(const PieceUpload& up, std::unique_ptr<PieceIntake> in);

  // The recipient's side: only a shared box (404 "not_found" for an
  // unknown or unshared one, 410 "revoked" or "expired" once it is gone).
  Result<BoxRec> SharedBox(const std::string& id);
  Result<ManifestData> SharedManifest(const std::string& id);
  // One sealed chunk of a complete file, as stored: read back from its
  // block, or cut from the part that holds it. The bytes are not checked
  // against their sum here; the recipient's tag check is what finds damage.
  Result<std::string> SharedChunk(const std::string& boxId, const std::string& fileId, int64_t index);

 private:
  explicit Store(StoreOptions o);
  Err load();

  // Paths; every id in them has passed IsLowerUUID.
  std::string boxDir(const std::string& id) const;
  std::string filesDir(const std::string& boxId) const;
  std::string fileDir(const std::string& boxId, const std::string& fileId) const;
  std::string piecePath(const std::string& boxId, const FileRec& f, int64_t n) const;
  std::string manifestPath(const std::string& boxId, int64_t version) const;
  std::string journalPath(const std::string& boxId, int64_t generation) const;

  // Helpers that expect mu_ held.
  Result<BoxRec*> ownedLocked(const std::string& account, const std::string& id);
  // A file of an open box of the account's, to upload to: 409 "box_not_open"
  // or 404 "not_found" otherwise.
  struct OpenFile {
    BoxRec* box;
    FileRec* file;
  };
  Result<OpenFile> openFileLocked(const std::string& account, const std::string& boxId, const std::string& fileId);
  Result<BoxRec*> boxLocked(const std::string& id);
  Result<BoxRec*> sharedLocked(const std::string& id);
  void expireLocked(BoxRec& b);
  // Writes the whole record and starts a new journal after it.
  Err saveLocked(BoxRec& b);
  // Appends a line to the box's journal: the change counts once Wait on
  // the answer returns. A journal grown past its bound is folded into a
  // new record here.
  Result<Pending> journalLocked(BoxRec& b, std::string_view line);
  // Folds a journal grown past its bound into a new record; call after
  // the change of the last line is applied.
  void foldLocked(BoxRec& b);
  // What an answer built from the box's state waits for.
  Pending settledLocked(const std::string& boxId);
  // The stored pieces of a file as its folder holds them; anything else
  // there (an upload cut off before its rename) is removed.
  Err scanPieces(const std::string& boxId, FileRec& f);
  Credential issueLocked(const std::string& token);
  Result<uint64_t> credentialLocked(const FileRec& f, const std::string& token);
  Result<FileRec*> pieceTargetLocked(const PieceUpload& up, uint64_t* serial);
  void dropDataLocked(BoxRec& b);

  // Registration, completion and removal for a store that takes the pieces
  // from the client itself (backend_->ReceivesPieces() is false): it is
  // asked what it holds, outside the lock (remote.cc).
  Result<Ticket> registerFile(const std::string& account, const std::string& boxId, const RegisterRequest& req);
  Result<Ticket> withHeld(const std::string& boxId, const std::string& fileId, Ticket t);
  Result<FileRec> completeRemote(const std::string& account, const std::string& boxId, const std::string& fileId,
                                 const std::vector<int64_t>& forget);
  // Drops the pieces of every file of `b` from the backend.
  void removePiecesLocked(const BoxRec& b);
  // Flushes a folder's entries, unless the store answers before the disk has them.
  Err syncDir(const std::string& dir) const { return sync_ ? fs::SyncDir(dir) : Err(); }
  // Moves a path aside and removes it, so that a crash never leaves half of it.
  void removeTree(const std::string& path);

  const std::string dir_;
  const std::unique_ptr<Backend> backend_;
  const Limits limits_;
  const std::function<Time()> now_;
  const log::Logger log_;
  const bool sync_;
  std::atomic<uint64_t> serial_{1};

  mutable std::mutex mu_;
  UploadSettings upload_;              // guarded by mu_
  std::map<std::string, BoxRec> boxes_;  // guarded by mu_
  struct BoxJournal {
    std::shared_ptr<Journal> journal;
    int64_t recordBytes = 0;  // of the last box.json, for the bound
  };
  std::map<std::string, BoxJournal> journals_;  // guarded by mu_
  int64_t nextSeq_ = 1;                // guarded by mu_
};

}  // namespace zelvo::devserver
