// The store's uploads: registering files for tickets, upload credentials,
// part URLs, stored blocks and parts, completion and deleting a file.
#include <unistd.h>

#include <algorithm>
#include <set>

#include "base/files.h"
#include "base/random.h"
#include "devserver/store.h"
#include "devserver/util.h"

namespace zelvo::devserver {

namespace {
constexpr size_t kMaxCredentials = 16;  // per file; older ones give way
constexpr int64_t kURLsWithTicket = 16;  // part URLs handed out with a ticket
constexpr size_t kMaxPartsAsked = 64;

bool offers(const std::vector<std::string>& modes, std::string_view mode) {
  if (modes.empty()) return mode == "blocks";
  return std::find(modes.begin(), modes.end(), mode) != modes.end();
}
}  // namespace

Credential Store::issueLocked(FileRec& f, std::string& token) {
  Time now = now_();
  std::erase_if(f.credentials, [&](const Credential& c) { return c.expiresAt <= now; });
  while (f.credentials.size() >= kMaxCredentials) f.credentials.erase(f.credentials.begin());
  Credential c;
  c.hash = SHA256Hex(token);
  c.expiresAt = now.Add(upload_.ticketTTL).UTC();
  c.serial = serial_.fetch_add(1);
  f.credentials.push_back(c);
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

  BoxRec nb = b;
  FileRec* f = nb.FindFile(req.fileId);
  if (f) {
    if (f->chunks != req.chunks || f->cipherSize != req.cipherSize) return Fail(Refuse(409, "file_conflict"));
    if (!offers(req.uploadModes, f->mode)) return Fail(Refuse(400, "invalid_upload_mode"));
  } else {
    if (limits_.maxFileBytes > 0 && plain > limits_.maxFileBytes) return Fail(Refuse(413, "limit_exceeded"));
    if (limits_.maxBoxBytes > 0 && b.TotalBytes() + plain > limits_.maxBoxBytes) {
      return Fail(Refuse(413, "limit_exceeded"));
    }
    if (!offers(req.uploadModes, upload_.mode)) return Fail(Refuse(400, "invalid_upload_mode"));
    FileRec nf;
    nf.id = req.fileId;
    nf.chunks = req.chunks;
    nf.cipherSize = req.cipherSize;
    nf.mode = upload_.mode;
    nf.blocksPerPart = nf.Parts() ? upload_.blocksPerPart : 0;
    nb.files.push_back(std::move(nf));
    f = &nb.files.back();
  }

  Ticket t;
  t.mode = f->mode;
  t.uploadedChunks = f->HeldChunks();
  if (f->Parts()) {
    t.blocksPerPart = f->blocksPerPart;
    t.parts = f->PieceCount();
  }
  if (f->complete) {  // nothing left to upload, so no credential either
    t.complete = f->Parts();
    return t;
  }
  Credential c = issueLocked(*f, *token);
  t.expiresAt = c.expiresAt;
  Grant g{*token, c.expiresAt};
  if (f->Parts()) {
    for (int64_t n = 0; n < t.parts && static_cast<int64_t>(t.urls.size()) < kURLsWithTicket; ++n) {
      if (f->pieces.contains(n)) continue;
      auto url = backend_->PartURL(boxId, *f, n, g);
      if (!url) return Fail(url.error());
      t.urls.push_back({n, std::move(*url)});
    }
  } else {
    auto tmpl = backend_->BlockTemplate(boxId, *f, g);
    if (!tmpl) return Fail(tmpl.error());
    t.urlTemplate = std::move(*tmpl);
  }
  Wipe(*token);  // the ticket carries it on; the service keeps only its hash
  if (Err e = saveLocked(nb)) return Fail(e);
  b = std::move(nb);
  return t;
}

Result<Store::PartURLsAnswer> Store::PartURLs(const std::string& account, const std::string& boxId,
                                              const std::string& fileId, const std::vector<int64_t>& parts) {
  if (parts.empty() || parts.size() > kMaxPartsAsked) return Fail(Refuse(409, "invalid_parts"));
  auto token = NewToken();
  if (!token) return Fail(token.error());
  std::lock_guard lk(mu_);
  auto found = ownedLocked(account, boxId);
  if (!found) return Fail(found.error());
  BoxRec& b = **found;
  if (b.status != "open") return Fail(Refuse(409, "box_not_open"));
  BoxRec nb = b;
  FileRec* f = nb.FindFile(fileId);
  if (!f) return Fail(Refuse(404, "not_found"));
  if (!f->Parts()) return Fail(Refuse(409, "invalid_upload_mode"));
  if (f->complete) return Fail(Refuse(409, "upload_closed"));
  for (int64_t p : parts) {
    if (p < 0 || p >= f->PieceCount()) return Fail(Refuse(409, "invalid_parts"));
  }
  Credential c = issueLocked(*f, *token);
  PartURLsAnswer out;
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
  if (Err e = saveLocked(nb)) return Fail(e);
  b = std::move(nb);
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
  int64_t size = static_cast<int64_t>(up.body.size());
  if (size < kTagSize || size > (end - first) * kMaxSealedChunk) {
    return Fail(Refuse(400, part ? "invalid_part" : "invalid_block"));
  }
  return f;
}

Err Store::PutPiece(const PieceUpload& up, const StorageGate& gate) {
  // Another store takes the pieces itself; nothing is uploaded here.
  if (!backend_->ReceivesPieces()) return Refuse(404, "not_found");
  if (!IsLowerUUID(up.boxId) || !IsLowerUUID(up.fileId)) return Refuse(404, "not_found");
  uint64_t serial = 0;
  {
    std::lock_guard lk(mu_);
    auto target = pieceTargetLocked(up, &serial);
    if (!target) return target.error();
  }
  if (gate) {
    if (Err e = gate(serial)) return e;
  }

  // The bytes go to stable storage outside the lock; only the move into
  // place and the record are serialised.
  std::string sum = SHA256Hex(up.body);
  auto name = NewUUID();
  if (!name) return name.error();
  std::string staged = dir_ + "/staging/" + *name;
  if (Err e = fs::WriteFileAtomic(dir_ + "/staging", ".in-", *name, up.body, "stuk schrijven", "stuk plaatsen")) {
    return e;
  }

  std::lock_guard lk(mu_);
  auto target = pieceTargetLocked(up, nullptr);
  if (!target) {
    ::unlink(staged.c_str());
    return target.error();
  }
  BoxRec& b = boxes_.at(up.boxId);
  FileRec& f = **target;
  std::string dest = piecePath(up.boxId, f, up.index);
  Err err = fs::MkdirAll(fileDir(up.boxId, f.id));
  if (!err && ::rename(staged.c_str(), dest.c_str()) != 0) err = fs::PathErr("rename", staged, errno);
  if (err) {
    ::unlink(staged.c_str());
    return Wrap("stuk plaatsen", err);
  }
  Ignore(fs::SyncDir(fileDir(up.boxId, f.id)), "the piece is in place; the rename cannot be undone");
  BoxRec nb = b;
  nb.FindFile(f.id)->pieces[up.index] = Piece{static_cast<int64_t>(up.body.size()), sum};
  // Without the record the stored bytes do not count; the next start removes them.
  if (Err e = saveLocked(nb)) return e;
  b = std::move(nb);
  return {};
}

Result<FileRec> Store::CompleteFile(const std::string& account, const std::string& boxId, const std::string& fileId,
                                    const std::vector<int64_t>& forget) {
  if (!backend_->ReceivesPieces()) return completeRemote(account, boxId, fileId, forget);
  struct Check {
    int64_t n;
    Piece piece;
    std::string path;
  };
  std::vector<Check> checks;
  {
    std::lock_guard lk(mu_);
    auto found = ownedLocked(account, boxId);
    if (!found) return Fail(found.error());
    BoxRec& b = **found;
    if (b.status != "open") return Fail(Refuse(409, "box_not_open"));
    FileRec* f = b.FindFile(fileId);
    if (!f) return Fail(Refuse(404, "not_found"));
    if (f->complete) return *f;
    if (!forget.empty()) {
      BoxRec nb = b;
      FileRec* nf = nb.FindFile(fileId);
      for (int64_t i : forget) {
        if (i < 0 || i >= nf->chunks) continue;
        int64_t n = nf->PieceOf(i);
        if (nf->pieces.erase(n)) ::unlink(piecePath(boxId, *nf, n).c_str());
      }
      if (Err e = saveLocked(nb)) return Fail(e);
      b = std::move(nb);
      f = b.FindFile(fileId);
    }
    for (const auto& [n, p] : f->pieces) checks.push_back({n, p, piecePath(boxId, *f, n)});
  }

  // Reading every piece back is slow for big files, so it runs unlocked.
  std::vector<Check> damaged;
  for (const auto& c : checks) {
    auto data = fs::ReadFile(c.path);
    if (!data || static_cast<int64_t>(data->size()) != c.piece.size || SHA256Hex(*data) != c.piece.sha256) {
      damaged.push_back(c);
    }
  }

  std::lock_guard lk(mu_);
  auto found = ownedLocked(account, boxId);
  if (!found) return Fail(found.error());
  BoxRec& b = **found;
  if (b.status != "open") return Fail(Refuse(409, "box_not_open"));
  if (!b.FindFile(fileId)) return Fail(Refuse(404, "not_found"));
  if (b.FindFile(fileId)->complete) return *b.FindFile(fileId);
  BoxRec nb = b;
  FileRec& f = *nb.FindFile(fileId);
  bool changed = false;
  for (const auto& c : damaged) {
    auto it = f.pieces.find(c.n);
    if (it == f.pieces.end() || it->second.sha256 != c.piece.sha256) continue;  // replaced meanwhile
    log_.Warn("opgeslagen stuk beschadigd", {{"boxId", boxId}, {"fileId", fileId}, {"piece", c.n}});
    f.pieces.erase(it);
    ::unlink(c.path.c_str());
    changed = true;
  }
  auto persist = [&]() -> Err {
    if (Err e = saveLocked(nb)) return e;
    b = nb;
    return {};
  };
  if (auto missing = f.MissingChunks(); !missing.empty()) {
    if (changed) {
      if (Err e = persist()) return Fail(e);
    }
    return Fail(Refuse(409, "incomplete", std::move(missing)));
  }
  for (const auto& [n, p] : f.pieces) {
    if (p.size == f.ExpectedSize(n)) continue;
    // The pieces do not add up to the registered file: throw them all
    // away, the client sends everything again.
    f.pieces.clear();
    if (Err e = persist()) return Fail(e);
    Ignore(backend_->Remove(boxId, fileId), "the records no longer name the pieces; the next start removes them");
    return Fail(Refuse(409, "size_mismatch"));
  }
  f.complete = true;
  f.credentials.clear();
  if (Err e = persist()) return Fail(e);
  return *b.FindFile(fileId);
}

Err Store::DeleteFile(const std::string& account, const std::string& boxId, const std::string& fileId) {
  std::lock_guard lk(mu_);
  auto found = ownedLocked(account, boxId);
  if (!found) return found.error();
  BoxRec& b = **found;
  if (b.status != "open") return Refuse(409, "box_not_open");
  if (!IsLowerUUID(fileId) || !b.FindFile(fileId)) return Refuse(404, "not_found");
  BoxRec nb = b;
  std::erase_if(nb.files, [&](const FileRec& f) { return f.id == fileId; });
  if (Err e = saveLocked(nb)) return e;
  b = std::move(nb);
  if (Err e = backend_->Remove(boxId, fileId)) {
    log_.Warn("stukken niet te verwijderen", {{"boxId", boxId}, {"fileId", fileId}, {"err", e}});
  }
  return {};
}

}  // namespace zelvo::devserver
