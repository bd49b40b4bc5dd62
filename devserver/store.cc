// The store's frame: opening and checking the data folder, boxes,
// manifests, sharing, revoking and expiry. Uploads are in uploads.cc.
#include "devserver/store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <set>

#include "base/files.h"
#include "base/random.h"
#include "devserver/util.h"

namespace zelvo::devserver {

namespace stdfs = std::filesystem;

Err CheckSettings(const UploadSettings& s) {
  if (s.mode != "blocks" && s.mode != "parts") return Err::New("devserver: uploadwijze moet blocks of parts zijn");
  if (s.blocksPerPart < 2 || s.blocksPerPart > 8) return Err::New("devserver: blokken per deel moet 2 tot 8 zijn");
  if (s.ticketTTL.count() < 1) return Err::New("devserver: geldigheid van een ticket moet minstens 1 s zijn");
  return {};
}

Store::Store(StoreOptions o)
    : dir_(o.dir),
      backend_(o.backend ? std::move(o.backend) : NewDiskBackend({o.dir, o.logger, o.now})),
      limits_(o.limits),
      now_(o.now ? std::move(o.now) : std::function<Time()>(Time::Now)),
      log_(o.logger),
      sync_(o.sync),
      upload_(o.upload) {}

Store::~Store() = default;

Result<std::unique_ptr<Store>> Store::Open(StoreOptions o) {
  if (o.dir.empty()) return Fail(Err::New("devserver: geen map voor de gegevens"));
  if (Err e = CheckSettings(o.upload)) return Fail(e);
  if (o.backend) {
    if (Err e = o.backend->CheckSettings(o.upload)) return Fail(e);
  }
  std::unique_ptr<Store> s(new Store(std::move(o)));
  if (Err e = s->load()) return Fail(Wrap("gegevens laden", e));
  return s;
}

std::string Store::boxDir(const std::string& id) const { return dir_ + "/boxes/" + id; }
std::string Store::filesDir(const std::string& boxId) const { return boxDir(boxId) + "/files"; }
std::string Store::fileDir(const std::string& boxId, const std::string& fileId) const {
  return filesDir(boxId) + "/" + fileId;
}
std::string Store::piecePath(const std::string& boxId, const FileRec& f, int64_t n) const {
  return fileDir(boxId, f.id) + (f.Parts() ? "/p" : "/b") + std::to_string(n);
}
std::string Store::manifestPath(const std::string& boxId, int64_t version) const {
  return boxDir(boxId) + "/manifest-" + std::to_string(version);
}
std::string Store::journalPath(const std::string& boxId, int64_t generation) const {
  return boxDir(boxId) + "/journal-" + std::to_string(generation);
}

Result<int64_t> Journal::Append(std::string_view line) {
  if (broken_) return Fail(Err::New("devserver: journaal " + Path() + " is na een mislukte schrijfactie niet te vertrouwen"));
  std::string text(line);
  text += '\n';
  int64_t at = written_.load();
  if (Err e = file_.WriteAll(text)) {
    // A line cut short would make every later one unreadable.
    if (::ftruncate(file_.fd(), at) != 0) broken_ = true;
    return Fail(e);
  }
  written_.store(at + static_cast<int64_t>(text.size()));
  return written_.load();
}

Err Journal::SyncTo(int64_t offset) {
  std::lock_guard lk(syncMu_);
  if (!sync_ || durable_ >= offset) return {};
  // Everything appended before this point is covered by the one sync,
  // including lines of requests still waiting behind this one.
  int64_t end = written_.load();
  if (::fdatasync(file_.fd()) != 0) return fs::PathErr("sync", Path(), errno);
  durable_ = end;
  return {};
}

void Store::SetBaseURL(std::string url) {
  std::lock_guard lk(mu_);
  backend_->SetBaseURL(url);
}

UploadSettings Store::Settings() const {
  std::lock_guard lk(mu_);
  return upload_;
}

Err Store::SetSettings(const UploadSettings& s) {
  if (Err e = CheckSettings(s)) return e;
  if (Err e = backend_->CheckSettings(s)) return e;
  std::lock_guard lk(mu_);
  upload_ = s;
  return {};
}

void Store::removeTree(const std::string& path) {
  auto name = NewUUID();
  std::string aside = dir_ + "/trash/" + (name ? *name : std::string("x"));
  if (::rename(path.c_str(), aside.c_str()) != 0) {
    if (errno == ENOENT) return;
    aside = path;  // could not move it aside; remove it where it is
  }
  std::error_code ec;
  stdfs::remove_all(aside, ec);
  if (ec) log_.Warn("opruimen mislukt", {{"path", aside}, {"err", ec.message()}});
}

namespace {
// The names in a folder; a missing folder is empty. Iterates without the
// throwing increment of directory_iterator.
Result<std::vector<std::string>> listDir(const std::string& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  stdfs::directory_iterator it(dir, ec), end;
  for (; !ec && it != end; it.increment(ec)) out.push_back(it->path().filename().string());
  if (ec && ec != std::errc::no_such_file_or_directory) return Fail(fs::PathErr("readdir", dir, ec.value()));
  return out;
}

void removeAll(const std::string& path) {
  std::error_code ec;
  stdfs::remove_all(path, ec);
}

// Removes everything inside `dir` (left over from an interrupted run).
void emptyDir(const std::string& dir) {
  auto names = listDir(dir);
  if (!names) return;
  for (const auto& n : *names) removeAll(dir + "/" + n);
}

int64_t fileSize(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return -1;
  return static_cast<int64_t>(st.st_size);
}
}  // namespace

Err Store::load() {
  for (const char* sub : {"", "/boxes", "/trash"}) {
    if (Err e = fs::MkdirAll(dir_ + sub)) return e;
  }
  removeAll(dir_ + "/staging");  // uploads in progress of older runs
  emptyDir(dir_ + "/trash");

  auto ids = listDir(dir_ + "/boxes");
  if (!ids) return ids.error();
  for (const auto& id : *ids) {
    if (!IsLowerUUID(id)) {
      log_.Warn("onbekende map genegeerd", {{"path", boxDir(id)}});
      continue;
    }
    auto text = fs::ReadFile(boxDir(id) + "/box.json");
    if (!text) {
      if (Is(text.error(), fs::ErrNotExist)) {  // creation stopped before the record was written
        removeTree(boxDir(id));
        continue;
      }
      return text.error();
    }
    auto rec = DecodeBoxRec(*text);
    if (!rec) return Wrap("pakket " + id + " lezen", rec.error());
    BoxRec& b = *rec;
    if (b.id != id) return Err::New("devserver: pakket " + id + " draagt een ander id");
    // The journal's lines in order; a last line without its end was cut
    // off by a crash before anyone was told of it.
    bool replayed = false;
    auto journal = fs::ReadFile(journalPath(id, b.journal));
    if (!journal && !Is(journal.error(), fs::ErrNotExist)) return journal.error();
    if (journal) {
      std::string_view rest = *journal;
      for (size_t end; (end = rest.find('\n')) != std::string_view::npos; rest.remove_prefix(end + 1)) {
        if (Err e = ApplyJournalLine(b, rest.substr(0, end))) return Wrap("journaal van pakket " + id + " lezen", e);
        replayed = true;
      }
      if (!rest.empty()) replayed = true;
    }
    if (b.manifestVersion > 0 && fileSize(manifestPath(id, b.manifestVersion)) < 0) {
      return Err::New("devserver: inhoudslijst van pakket " + id + " ontbreekt");
    }
    // Drop what a crash left behind: older manifests and journals,
    // half-written records, and folders of files without a record.
    std::set<std::string> keep = {"box.json", "files", "manifest-" + std::to_string(b.manifestVersion),
                                  "journal-" + std::to_string(b.journal)};
    auto names = listDir(boxDir(id));
    if (!names) return names.error();
    for (const auto& n : *names) {
      if (!keep.contains(n)) removeAll(boxDir(id) + "/" + n);
    }
    if (Err e = fs::MkdirAll(filesDir(id))) return e;
    std::set<std::string> fileIds;
    for (auto& f : b.files) {
      fileIds.insert(f.id);
      if (!backend_->ReceivesPieces()) {
        // The store, not this folder, holds the pieces; a complete file's
        // were committed there, each of its length.
        if (f.complete) {
          for (int64_t n = 0; n < f.PieceCount(); ++n) f.pieces[n] = Piece{f.ExpectedSize(n)};
        }
        continue;
      }
      if (Err e = scanPieces(id, f)) return e;
    }
    auto dirs = listDir(filesDir(id));
    if (!dirs) return dirs.error();
    for (const auto& n : *dirs) {
      if (!fileIds.contains(n)) removeTree(filesDir(id) + "/" + n);
    }
    if (Err e = syncDir(filesDir(id))) return e;
    nextSeq_ = std::max(nextSeq_, b.seq + 1);
    // A fresh record with an empty journal after it, so that the next
    // start replays nothing of this one.
    if (replayed || !journal) {
      if (Err e = saveLocked(b)) return e;
    } else {
      auto f = fs::OpenRegular(journalPath(id, b.journal), O_WRONLY | O_APPEND);
      if (!f) return f.error();
      journals_[id] = {std::make_shared<Journal>(std::move(*f), 0, sync_), static_cast<int64_t>(text->size())};
    }
    boxes_[id] = std::move(b);
  }
  return {};
}

Err Store::scanPieces(const std::string& boxId, FileRec& f) {
  f.pieces.clear();
  std::string dir = fileDir(boxId, f.id);
  // Uploads are written into the folder, which exists from the file's registration on.
  if (Err e = fs::MkdirAll(dir)) return e;
  auto stored = listDir(dir);
  if (!stored) return stored.error();
  const char prefix = f.Parts() ? 'p' : 'b';
  for (const auto& name : *stored) {
    // A piece is in its folder under its own name only once its bytes are
    // on stable storage (see FinishPiece); anything else is an upload that
    // stopped half way.
    int64_t n = -1;
    if (name.size() > 1 && name[0] == prefix) n = ParseCount(std::string_view(name).substr(1)).value_or(-1);
    if (n >= 0 && name != prefix + std::to_string(n)) n = -1;  // "b01" is not the name of block 1
    int64_t size = fileSize(dir + "/" + name);
    if (n >= 0 && n < f.PieceCount() && size >= kTagSize) {
      auto [first, end] = f.ChunkRange(n);
      if (size <= (end - first) * kMaxSealedChunk) {
        f.pieces[n] = Piece{size};
        continue;
      }
    }
    removeAll(dir + "/" + name);
  }
  return {};
}

Err Store::saveLocked(BoxRec& b) {
  if (Err e = fs::MkdirAll(filesDir(b.id))) return Wrap("pakket bewaren", e);
  // The new journal exists before the record that names it; the record's
  // rename and the folder's sync make both durable.
  int64_t next = b.journal + 1;
  std::string path = journalPath(b.id, next);
  auto f = fs::OpenRegular(path, O_WRONLY | O_CREAT | O_TRUNC | O_APPEND);
  if (!f) return Wrap("pakket bewaren", f.error());
  BoxRec rec = b;
  rec.journal = next;
  std::string text = EncodeBoxRec(rec);
  if (Err e = fs::WriteFileAtomic(boxDir(b.id), ".box-", "box.json", text, "pakket bewaren", "pakket plaatsen")) {
    ::unlink(path.c_str());
    return e;
  }
  ::unlink(journalPath(b.id, b.journal).c_str());  // folded into the record
  b.journal = next;
  BoxJournal& j = journals_[b.id];
  j.journal = std::make_shared<Journal>(std::move(*f), 0, sync_);
  j.recordBytes = static_cast<int64_t>(text.size());
  return {};
}

Result<Pending> Store::journalLocked(BoxRec& b, std::string_view line) {
  BoxJournal& j = journals_[b.id];
  if (!j.journal) {
    if (Err e = saveLocked(b)) return Fail(e);
  }
  auto end = j.journal->Append(line);
  if (!end) return Fail(Wrap("pakket bewaren", end.error()));
  return Pending{j.journal, *end};
}

void Store::foldLocked(BoxRec& b) {
  BoxJournal& j = journals_[b.id];
  if (!j.journal || j.journal->Written() < std::max<int64_t>(256 * 1024, 2 * j.recordBytes)) return;
  // Not folding only lets the journal grow; the change itself is kept.
  if (Err e = saveLocked(b)) log_.Warn("journaal niet in te voegen", {{"boxId", b.id}, {"err", e}});
}

Pending Store::settledLocked(const std::string& boxId) {
  auto it = journals_.find(boxId);
  if (it == journals_.end() || !it->second.journal) return {};
  return Pending{it->second.journal, it->second.journal->Written()};
}

void Store::removePiecesLocked(const BoxRec& b) {
  for (const auto& f : b.files) {
    if (Err e = backend_->Remove(b.id, f.id)) {
      log_.Warn("stukken niet te verwijderen", {{"boxId", b.id}, {"fileId", f.id}, {"err", e}});
    }
  }
}

void Store::dropDataLocked(BoxRec& b) {
  removePiecesLocked(b);
  for (auto& f : b.files) {
    f.pieces.clear();
    f.credentials.clear();
  }
  removeTree(filesDir(b.id));
}

void Store::expireLocked(BoxRec& b) {
  if (b.status != "open" && b.status != "shared") return;
  if (now_() < b.expiresAt) return;
  BoxRec next = b;
  next.status = "expired";
  dropDataLocked(next);
  // A failed write changes nothing that matters: the clock expires the box
  // again after a restart, and the load drops records of removed pieces.
  if (Err e = saveLocked(next)) log_.Warn("verlopen pakket niet te bewaren", {{"boxId", b.id}, {"err", e}});
  b = std::move(next);
  log_.Info("pakket verlopen", {{"boxId", b.id}});
}

Result<BoxRec*> Store::boxLocked(const std::string& id) {
  if (!IsLowerUUID(id)) return Fail(Refuse(404, "not_found"));
  auto it = boxes_.find(id);
  if (it == boxes_.end()) return Fail(Refuse(404, "not_found"));
  expireLocked(it->second);
  return &it->second;
}

Result<BoxRec*> Store::ownedLocked(const std::string& account, const std::string& id) {
  auto b = boxLocked(id);
  if (!b) return b;
  // Another account's box does not exist for this one.
  if ((*b)->owner != account) return Fail(Refuse(404, "not_found"));
  return b;
}

Result<Store::OpenFile> Store::openFileLocked(const std::string& account, const std::string& boxId,
                                              const std::string& fileId) {
  auto found = ownedLocked(account, boxId);
  if (!found) return Fail(found.error());
  if ((*found)->status != "open") return Fail(Refuse(409, "box_not_open"));
  FileRec* f = (*found)->FindFile(fileId);
  if (!f) return Fail(Refuse(404, "not_found"));
  return OpenFile{*found, f};
}

Result<BoxRec> Store::CreateBox(const std::string& account, const std::string& id, const std::string& recipient,
                                const std::string& expiresAt) {
  if (!IsLowerUUID(id)) return Fail(Refuse(400, "invalid_id"));
  std::string rcpt = Lower(Trim(recipient));
  if (rcpt.size() > 254 || !ValidEmail(rcpt)) return Fail(Refuse(400, "invalid_recipient"));
  auto exp = Time::Parse(expiresAt);
  if (!exp) return Fail(Refuse(400, "invalid_expiry"));
  Time now = now_();
  if (*exp <= now) return Fail(Refuse(400, "invalid_expiry"));
  if (limits_.maxExpiryDays > 0 && *exp > now.AddDays(limits_.maxExpiryDays)) {
    return Fail(Refuse(400, "invalid_expiry"));
  }

  std::lock_guard lk(mu_);
  if (boxes_.contains(id)) return Fail(Refuse(409, "box_exists"));
  BoxRec b;
  b.id = id;
  b.owner = account;
  b.recipient = rcpt;
  b.expiresAt = exp->UTC();
  b.createdAt = now.UTC();
  b.seq = nextSeq_;
  Err err = saveLocked(b);
  if (!err) err = syncDir(dir_ + "/boxes");  // the box's folder itself
  if (err) {
    removeTree(boxDir(id));
    journals_.erase(id);
    return Fail(err);
  }
  ++nextSeq_;
  boxes_[id] = b;
  return b;
}

std::vector<BoxRec> Store::ListBoxes(const std::string& account) {
  std::vector<BoxRec> out;
  std::vector<Pending> pending;
  {
    std::lock_guard lk(mu_);
    for (auto& [id, b] : boxes_) {
      if (b.owner != account) continue;
      expireLocked(b);
      out.push_back(b);
      pending.push_back(settledLocked(id));
    }
  }
  // What is listed is on disk: a change is shown only once it would survive a crash.
  for (const auto& p : pending) {
    if (Err e = p.Wait()) log_.Warn("journaal niet te bewaren", {{"err", e}});
  }
  std::sort(out.begin(), out.end(), [](const BoxRec& a, const BoxRec& b) {
    if (a.createdAt != b.createdAt) return a.createdAt > b.createdAt;
    return a.seq > b.seq;
  });
  return out;
}

Result<BoxRec> Store::GetBox(const std::string& account, const std::string& id) {
  BoxRec out;
  Pending pending;
  {
    std::lock_guard lk(mu_);
    auto b = ownedLocked(account, id);
    if (!b) return Fail(b.error());
    out = **b;
    pending = settledLocked(id);
  }
  if (Err e = pending.Wait()) return Fail(e);
  return out;
}

Err Store::DeleteBox(const std::string& account, const std::string& id) {
  std::lock_guard lk(mu_);
  auto b = ownedLocked(account, id);
  if (!b) return b.error();
  removePiecesLocked(**b);
  removeTree(boxDir(id));
  boxes_.erase(id);
  journals_.erase(id);
  return {};
}

Result<ManifestData> Store::GetManifest(const std::string& account, const std::string& id) {
  std::lock_guard lk(mu_);
  auto b = ownedLocked(account, id);
  if (!b) return Fail(b.error());
  int64_t v = (*b)->manifestVersion;
  if (v == 0) return Fail(Refuse(404, "not_found"));
  auto bytes = fs::ReadFile(manifestPath(id, v));
  if (!bytes) return Fail(Wrap("inhoudslijst lezen", bytes.error()));
  return ManifestData{std::move(*bytes), v};
}

Result<int64_t> Store::PutManifest(const std::string& account, const std::string& id, std::string_view bytes,
                                   const Precondition& pre) {
  if (static_cast<int64_t>(bytes.size()) > kMaxManifest) return Fail(Refuse(413, "limit_exceeded"));
  std::lock_guard lk(mu_);
  auto found = ownedLocked(account, id);
  if (!found) return Fail(found.error());
  BoxRec& b = **found;
  if (b.status != "open") return Fail(Refuse(409, "box_not_open"));
  bool exists = b.manifestVersion > 0;
  if (!pre.ifMatchAny && !pre.ifMatch && !pre.ifNoneMatchAny) return Fail(Refuse(428, "precondition_required"));
  if ((pre.ifMatchAny || pre.ifMatch) && (!exists || (pre.ifMatch && *pre.ifMatch != b.manifestVersion))) {
    return Fail(Refuse(412, "version_conflict"));
  }
  if (pre.ifNoneMatchAny && exists) return Fail(Refuse(412, "version_conflict"));

  int64_t old = b.manifestVersion, next = old + 1;
  std::string name = "manifest-" + std::to_string(next);
  if (Err e = fs::WriteFileAtomic(boxDir(id), ".manifest-", name, bytes, "inhoudslijst schrijven",
                                  "inhoudslijst plaatsen")) {
    return Fail(e);
  }
  BoxRec nb = b;
  nb.manifestVersion = next;
  if (Err e = saveLocked(nb)) {
    ::unlink(manifestPath(id, next).c_str());
    return Fail(e);
  }
  b = std::move(nb);
  if (old > 0) ::unlink(manifestPath(id, old).c_str());
  return next;
}

Result<BoxRec> Store::Share(const std::string& account, const std::string& boxId, int64_t manifestVersion,
                            int64_t fileCount, const std::vector<std::string>& recipients) {
  std::lock_guard lk(mu_);
  auto found = ownedLocked(account, boxId);
  if (!found) return Fail(found.error());
  BoxRec& b = **found;
  if (b.status != "open") return Fail(Refuse(409, "box_not_open"));
  if (b.manifestVersion == 0) return Fail(Refuse(409, "not_ready"));
  if (manifestVersion != b.manifestVersion) return Fail(Refuse(409, "version_conflict"));
  std::set<std::string> asked;
  for (const auto& r : recipients) asked.insert(Lower(Trim(r)));
  if (asked != std::set<std::string>{b.recipient}) return Fail(Refuse(409, "recipients_changed"));
  if (b.files.empty() || fileCount != static_cast<int64_t>(b.files.size())) return Fail(Refuse(409, "not_ready"));
  for (const auto& f : b.files) {
    if (!f.complete) return Fail(Refuse(409, "not_ready"));
  }
  BoxRec nb = b;
  nb.status = "shared";
  nb.sharedAt = now_().UTC();
  if (Err e = saveLocked(nb)) return Fail(e);
  b = std::move(nb);
  return b;
}

Result<BoxRec> Store::Revoke(const std::string& account, const std::string& boxId) {
  std::lock_guard lk(mu_);
  auto found = ownedLocked(account, boxId);
  if (!found) return Fail(found.error());
  BoxRec& b = **found;
  if (b.status == "revoked") return b;
  if (b.status == "open") return Fail(Refuse(409, "not_shared"));
  if (b.status != "shared") return Fail(Refuse(409, "box_not_open"));
  removePiecesLocked(b);
  BoxRec nb = b;
  nb.status = "revoked";
  for (auto& f : nb.files) {
    f.pieces.clear();
    f.credentials.clear();
  }
  if (Err e = saveLocked(nb)) return Fail(e);
  b = std::move(nb);
  removeTree(filesDir(boxId));  // a revoked box is never downloaded again
  return b;
}

Result<BoxRec*> Store::sharedLocked(const std::string& id) {
  auto b = boxLocked(id);
  if (!b) return b;
  const std::string& status = (*b)->status;
  if (status == "revoked" || status == "expired") return Fail(Refuse(410, status));
  // A box still being filled does not exist for the recipient yet.
  if (status != "shared") return Fail(Refuse(404, "not_found"));
  return b;
}

Result<BoxRec> Store::SharedBox(const std::string& id) {
  std::lock_guard lk(mu_);
  auto b = sharedLocked(id);
  if (!b) return Fail(b.error());
  return **b;
}

Result<ManifestData> Store::SharedManifest(const std::string& id) {
  std::lock_guard lk(mu_);
  auto b = sharedLocked(id);
  if (!b) return Fail(b.error());
  int64_t v = (*b)->manifestVersion;
  auto bytes = fs::ReadRegularFile(manifestPath(id, v), kMaxManifest);
  if (!bytes) return Fail(Wrap("inhoudslijst lezen", bytes.error()));
  return ManifestData{std::move(*bytes), v};
}

Result<std::string> Store::SharedChunk(const std::string& boxId, const std::string& fileId, int64_t index) {
  FileRec file;
  int64_t n = 0, offset = 0, length = 0;
  {
    std::lock_guard lk(mu_);
    auto b = sharedLocked(boxId);
    if (!b) return Fail(b.error());
    FileRec* f = IsLowerUUID(fileId) ? (*b)->FindFile(fileId) : nullptr;
    if (!f || !f->complete || index < 0 || index >= f->chunks) return Fail(Refuse(404, "not_found"));
    n = f->PieceOf(index);
    if (!f->pieces.contains(n)) return Fail(Refuse(404, "not_found"));
    // Within a part every chunk before the file's last is a full one.
    auto [first, end] = f->ChunkRange(n);
    offset = (index - first) * kMaxSealedChunk;
    length = PlainLength(f->PlainSize(), index) + kTagSize;
    file = *f;
  }
  // Read unlocked: a complete file's pieces are never replaced, and one
  // removed meanwhile (revoked, expired) fails to read, when the box's state says why.
  auto out = backend_->ReadRange(boxId, file, n, offset, length);
  if (!out) {
    std::lock_guard lk(mu_);
    if (auto b = sharedLocked(boxId); !b) return Fail(b.error());  // revoked or expired meanwhile
    return Fail(Wrap("opgeslagen stuk lezen", out.error()));
  }
  // A piece shorter than its record says is handed out as it is: the
  // recipient's size check refuses it.
  return out;
}

}  // namespace zelvo::devserver
