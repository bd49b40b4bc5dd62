// The store's uploads: registering files for tickets, upload credentials,
// part URLs, stored blocks and parts, completion and deleting a file.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>
#include <set>

#include "base/files.h"
#include "base/random.h"
#include "devserver/store.h"
#include "devserver/util.h"

namespace zelvo::devserver {

namespace {
constexpr int64_t kURLsWithTicket = 16;  // part URLs handed out with a ticket
constexpr size_t kMaxPartsAsked = 64;

int64_t fileSize(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return -1;
  return static_cast<int64_t>(st.st_size);
}

bool offers(const std::vector<std::string>& modes, std::string_view mode) {
  if (modes.empty()) return mode == "blocks";
  return std::find(modes.begin(), modes.end(), mode) != modes.end();
}
}  // namespace

Credential Store::issueLocked(const std::string& token) {
  Credential c;
  c.hash = SHA256Hex(token);
  c.expiresAt = now_().Add(upload_.ticketTTL).UTC();
  c.serial = serial_.fetch_add(1);
  return c;
}

Result<uint64_t> Store::credentialLocked(const FileRec& f, const std::string& token) {
  if (token.empty()) return Fail(Refuse(401, "no_credential"));
  std::string hash = SHA256Hex(token);
  for (const auto& c : f.credentials) {
    if (c.hash != hash) continue;
    if (c.expiresAt <= now_()) return Fail(Refuse(403, "ticket_expired"));
    return c.serial;
  }
  return Fail(Refuse(403, "ticket_invalid"));
}

Result<Ticket> Store::RegisterFile(const std::string& account, const std::string& boxId, const RegisterRequest& req) {
  auto t = registerFile(account, boxId, req);
  if (!t || backend_->ReceivesPieces()) return t;
  return withHeld(boxId, req.fileId, std::move(*t));
}

Result<Ticket> Store::registerFile(const std::string& account, const std::string& boxId, const RegisterRequest& req) {
  auto token = NewToken();
  if (!token) return Fail(token.error());
  Ticket t;
  Pending pending;
  bool newFile = false;
  {
    std::lock_guard lk(mu_);
    auto found = ownedLocked(account, boxId);
    if (!found) return Fail(found.error());
    BoxRec& b = **found;
    if (b.status != "open") return Fail(Refuse(409, "box_not_open"));
    if (!IsLowerUUID(req.fileId)) return Fail(Refuse(400, "invalid_file_id"));
    if (req.chunks < 1 || req.chunks > kMaxChunks) return Fail(Refuse(400, "invalid_chunks"));
    int64_t plain = req.cipherSize - kTagSize * req.chunks;
    if (plain < 0 || plain > kMaxPlainSize || ChunkCount(plain) != req.chunks) {
      return Fail(Refuse(400, "invalid_size"));
    }

    FileRec* f = b.FindFile(req.fileId);
    FileRec nf;
    if (f) {
      if (f->chunks != req.chunks || f->cipherSize != req.cipherSize) return Fail(Refuse(409, "file_conflict"));
      if (!offers(req.uploadModes, f->mode)) return Fail(Refuse(400, "invalid_upload_mode"));
    } else {
      if (limits_.maxFileBytes > 0 && plain > limits_.maxFileBytes) return Fail(Refuse(413, "limit_exceeded"));
      if (limits_.maxBoxBytes > 0 && b.TotalBytes() + plain > limits_.maxBoxBytes) {
        return Fail(Refuse(413, "limit_exceeded"));
      }
      if (!offers(req.uploadModes, upload_.mode)) return Fail(Refuse(400, "invalid_upload_mode"));
      nf.id = req.fileId;
      nf.chunks = req.chunks;
      nf.cipherSize = req.cipherSize;
      nf.mode = upload_.mode;
      nf.blocksPerPart = nf.Parts() ? upload_.blocksPerPart : 0;
      newFile = true;
    }
    const FileRec& shown = f ? *f : nf;
    t.mode = shown.mode;
    t.uploadedChunks = shown.HeldChunks();
    if (shown.Parts()) {
      t.blocksPerPart = shown.blocksPerPart;
      t.parts = shown.PieceCount();
    }
    if (shown.complete) {  // nothing left to upload, so no credential either
      t.complete = shown.Parts();
      pending = settledLocked(boxId);
    } else {
      Credential c = issueLocked(*token);
      t.expiresAt = c.expiresAt;
      Grant g{*token, c.expiresAt};
      if (shown.Parts()) {
        for (int64_t n = 0; n < t.parts && static_cast<int64_t>(t.urls.size()) < kURLsWithTicket; ++n) {
          if (shown.pieces.contains(n)) continue;
          auto url = backend_->PartURL(boxId, shown, n, g);
          if (!url) return Fail(url.error());
          t.urls.push_back({n, std::move(*url)});
        }
      } else {
        auto tmpl = backend_->BlockTemplate(boxId, shown, g);
        if (!tmpl) return Fail(tmpl.error());
        t.urlTemplate = std::move(*tmpl);
      }
      Wipe(*token);  // the ticket carries it on; the service keeps only its hash
      // The file's folder is made before any storage URL of it goes out:
      // uploads are written there.
      if (newFile) {
        if (Err e = fs::MkdirAll(fileDir(boxId, nf.id))) return Fail(Wrap("bestand aanmaken", e));
        auto p = journalLocked(b, JournalNewFile(nf));
        if (!p) return Fail(p.error());
        b.files.push_back(std::move(nf));
      }
      // Should this line fail, the file stays registered without it;
      // registering again hands out a credential.
      auto p = journalLocked(b, JournalCredential(req.fileId, c));
      if (!p) return Fail(p.error());
      b.FindFile(req.fileId)->KeepCredential(c);
      pending = *p;
      foldLocked(b);
    }
  }
  if (newFile) {
    if (Err e = syncDir(filesDir(boxId))) return Fail(Wrap("bestand aanmaken", e));
  }
  if (Err e = pending.Wait()) return Fail(e);
  return t;
}

Result<Store::PartURLsAnswer> Store::PartURLs(const std::string& account, const std::string& boxId,
                                              const std::string& fileId, const std::vector<int64_t>& parts) {
  if (parts.empty() || parts.size() > kMaxPartsAsked) return Fail(Refuse(409, "invalid_parts"));
  auto token = NewToken();
  if (!token) return Fail(token.error());
  PartURLsAnswer out;
  Pending pending;
  {
    std::lock_guard lk(mu_);
    auto open = openFileLocked(account, boxId, fileId);
    if (!open) return Fail(open.error());
    BoxRec& b = *open->box;
    FileRec* f = open->file;
    if (!f->Parts()) return Fail(Refuse(409, "invalid_upload_mode"));
    if (f->complete) return Fail(Refuse(409, "upload_closed"));
    for (int64_t p : parts) {
      if (p < 0 || p >= f->PieceCount()) return Fail(Refuse(409, "invalid_parts"));
    }
    Credential c = issueLocked(*token);
    out.expiresAt = c.expiresAt;
    std::set<int64_t> seen;
    Grant g{*token, c.expiresAt};
    for (int64_t p : parts) {
      if (!seen.insert(p).second) continue;
      auto url = backend_->PartURL(boxId, *f, p, g);
      if (!url) return Fail(url.error());
      out.urls.push_back({p, std::move(*url)});
    }
    Wipe(*token);
    auto p = journalLocked(b, JournalCredential(fileId, c));
    if (!p) return Fail(p.error());
    f->KeepCredential(c);
    pending = *p;
    foldLocked(b);
  }
  if (Err e = pending.Wait()) return Fail(e);
  return out;
}

Result<FileRec*> Store::pieceTargetLocked(const PieceUpload& up, uint64_t* serial) {
  auto found = boxLocked(up.boxId);
  if (!found) return Fail(found.error());
  BoxRec& b = **found;
  FileRec* f = b.FindFile(up.fileId);
  if (!f) return Fail(Refuse(404, "not_found"));
  auto s = credentialLocked(*f, up.token);
  if (!s) return Fail(s.error());
  if (serial) *serial = *s;
  if (b.status != "open") return Fail(Refuse(409, "box_not_open"));
  if (f->complete) return Fail(Refuse(409, "upload_closed"));
  bool part = up.kind == PieceKind::Part;
  if (part != f->Parts()) return Fail(Refuse(409, "invalid_upload_mode"));
  if (up.index < 0 || up.index >= f->PieceCount()) return Fail(Refuse(400, part ? "invalid_part" : "invalid_block_id"));
  // Any length a piece may have is taken; completion checks the exact one.
  auto [first, end] = f->ChunkRange(up.index);
  int64_t size = up.size;
  if (size >= 0 && (size < kTagSize || size > (end - first) * kMaxSealedChunk)) {
    return Fail(Refuse(400, part ? "invalid_part" : "invalid_block"));
  }
  return f;
}

constexpr size_t kIntakeBuffer = 1 << 20;  // written to the file in pieces of this size

PieceIntake::~PieceIntake() {
  if (!done_ && !path_.empty()) ::unlink(path_.c_str());
}

Err PieceIntake::Write(std::string_view data) {
  size_ += static_cast<int64_t>(data.size());
  buf_.append(data);
  return buf_.size() < kIntakeBuffer ? Err() : flush();
}

Err PieceIntake::flush() {
  if (buf_.empty()) return {};
  if (Err e = file_.WriteAll(buf_)) return Wrap("stuk schrijven", e);
  buf_.clear();
  // Start writing back what is there while the rest arrives, so that the
  // sync at the end has little left to wait for.
  if (sync_) {
    int64_t end = size_;
    ::sync_file_range(file_.fd(), started_, end - started_, SYNC_FILE_RANGE_WRITE);
    started_ = end;
  }
  return {};
}

Result<std::unique_ptr<PieceIntake>> Store::BeginPiece(const PieceUpload& up, const StorageGate& gate) {
  // Another store takes the pieces itself; nothing is uploaded here.
  if (!backend_->ReceivesPieces()) return Fail(Refuse(404, "not_found"));
  if (!IsLowerUUID(up.boxId) || !IsLowerUUID(up.fileId)) return Fail(Refuse(404, "not_found"));
  uint64_t serial = 0;
  std::string dir;
  {
    std::lock_guard lk(mu_);
    auto target = pieceTargetLocked(up, &serial);
    if (!target) return Fail(target.error());
    dir = fileDir(up.boxId, up.fileId);
  }
  if (gate) {
    if (Err e = gate(serial)) return Fail(e);
  }
  std::unique_ptr<PieceIntake> in(new PieceIntake());
  in->sync_ = sync_;
  in->buf_.reserve(kIntakeBuffer + 65536);  // the library hands over at most a few KiB at a time
  std::string tmpl = dir + "/.in-XXXXXX";
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  int fd = ::mkostemp(buf.data(), O_CLOEXEC);  // mode 0600
  if (fd < 0 && errno == ENOENT) {
    // The folder is made at registration; one lost to a crash of an
    // older run is made again.
    if (Err e = fs::MkdirAll(dir)) return Fail(Wrap("stuk schrijven", e));
    if (Err e = syncDir(filesDir(up.boxId))) return Fail(Wrap("stuk schrijven", e));
    std::copy(tmpl.begin(), tmpl.end(), buf.begin());
    fd = ::mkostemp(buf.data(), O_CLOEXEC);
  }
  if (fd < 0) return Fail(Wrap("stuk schrijven", fs::PathErr("createtemp", tmpl, errno)));
  in->path_ = buf.data();
  in->file_ = fs::File(fd, in->path_);
  return in;
}

// A stored piece is its file in the file's folder under its own name: the
// bytes go to stable storage under a temporary name, without the lock, and
// the rename into place is what stores them, so an upload cut off at any
// point leaves only a temporary file that the next start removes. The
// piece counts (in tickets, for completion) once the folder is synced.
Err Store::FinishPiece(const PieceUpload& up, std::unique_ptr<PieceIntake> in) {
  if (Err e = in->flush()) return e;
  if (sync_) {
    if (Err e = in->file_.Sync()) return Wrap("stuk schrijven", e);
  }
  if (Err e = in->file_.Close()) return Wrap("stuk schrijven", e);

  std::string dir = fileDir(up.boxId, up.fileId);
  {
    std::lock_guard lk(mu_);
    auto target = pieceTargetLocked(up, nullptr);
    if (!target) return target.error();
    std::string dest = piecePath(up.boxId, **target, up.index);
    if (::rename(in->path_.c_str(), dest.c_str()) != 0) return Wrap("stuk plaatsen", fs::PathErr("rename", in->path_, errno));
    in->done_ = true;
  }
  // A crash from here on keeps the piece: it is in place under its name.
  if (Err e = syncDir(dir)) return Wrap("stuk plaatsen", e);

  std::lock_guard lk(mu_);
  auto found = boxLocked(up.boxId);
  if (!found) return found.error();
  FileRec* f = (*found)->FindFile(up.fileId);
  if (!f) return Refuse(404, "not_found");
  // Completed meanwhile: completion saw this piece on disk, already in
  // place, and checked its length there.
  if (!f->complete) f->pieces[up.index] = Piece{in->Size()};
  return {};
}

Result<FileRec> Store::CompleteFile(const std::string& account, const std::string& boxId, const std::string& fileId,
                                    const std::vector<int64_t>& forget) {
  if (!backend_->ReceivesPieces()) return completeRemote(account, boxId, fileId, forget);
  FileRec out;
  Pending pending;
  {
    std::lock_guard lk(mu_);
    auto open = openFileLocked(account, boxId, fileId);
    if (!open) return Fail(open.error());
    BoxRec& b = *open->box;
    FileRec* f = open->file;
    if (f->complete) {
      out = *f;
      pending = settledLocked(boxId);
    } else {
      for (int64_t i : forget) {
        if (i < 0 || i >= f->chunks) continue;
        int64_t n = f->PieceOf(i);
        if (f->pieces.erase(n)) ::unlink(piecePath(boxId, *f, n).c_str());
      }
      // What was put is checked against what the disk holds now: a piece
      // gone or of another length than it was put with is asked again.
      // Its bytes were on stable storage before they counted; they are not
      // read back here (the recipient's tag check finds damage).
      for (auto it = f->pieces.begin(); it != f->pieces.end();) {
        std::string path = piecePath(boxId, *f, it->first);
        if (fileSize(path) == it->second.size) {
          ++it;
          continue;
        }
        log_.Warn("opgeslagen stuk ontbreekt of is beschadigd", {{"boxId", boxId}, {"fileId", fileId}, {"piece", it->first}});
        ::unlink(path.c_str());
        it = f->pieces.erase(it);
      }
      if (auto missing = f->MissingChunks(); !missing.empty()) return Fail(Refuse(409, "incomplete", std::move(missing)));
      for (const auto& [n, p] : f->pieces) {
        if (p.size == f->ExpectedSize(n)) continue;
        // The pieces do not add up to the registered file: throw them all
        // away, the client sends everything again.
        for (const auto& [m, q] : f->pieces) ::unlink(piecePath(boxId, *f, m).c_str());
        f->pieces.clear();
        return Fail(Refuse(409, "size_mismatch"));
      }
      auto p = journalLocked(b, JournalComplete(fileId));
      if (!p) return Fail(p.error());
      f->complete = true;
      f->credentials.clear();
      out = *f;
      pending = *p;
      foldLocked(b);
    }
  }
  if (Err e = pending.Wait()) return Fail(e);
  return out;
}

Err Store::DeleteFile(const std::string& account, const std::string& boxId, const std::string& fileId) {
  Pending pending;
  {
    std::lock_guard lk(mu_);
    auto found = ownedLocked(account, boxId);
    if (!found) return found.error();
    BoxRec& b = **found;
    if (b.status != "open") return Refuse(409, "box_not_open");
    if (!IsLowerUUID(fileId) || !b.FindFile(fileId)) return Refuse(404, "not_found");
    auto p = journalLocked(b, JournalDeleteFile(fileId));
    if (!p) return p.error();
    std::erase_if(b.files, [&](const FileRec& f) { return f.id == fileId; });
    pending = *p;
    foldLocked(b);
    if (Err e = backend_->Remove(boxId, fileId)) {
      log_.Warn("stukken niet te verwijderen", {{"boxId", boxId}, {"fileId", fileId}, {"err", e}});
    }
  }
  return pending.Wait();
}

}  // namespace zelvo::devserver
