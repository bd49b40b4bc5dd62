#include "queue/jobfile.h"

#include <dirent.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include "base/json.h"
#include "base/names.h"
#include "base/random.h"
#include "kistcrypto/kistcrypto.h"

namespace zelvo::queue {

const Err ErrInvalidJob = Err::New("queue: ongeldige job");
const Err ErrNoHeader = Err::New("queue: jobbestand zonder kopregel");
const Err ErrBadHeader = Err::New("queue: onleesbare kopregel");
const Err ErrJobFileClosed = Err::New("queue: jobbestand is gesloten");

namespace {

constexpr std::string_view kSuffix = ".job";
constexpr std::string_view kTempPrefix = ".tmp-";
// A record is about 50 bytes, so this holds the chunks of files of some
// 20 TiB; beyond it a file is not a job the queue wrote.
constexpr int64_t kMaxJobFileBytes = int64_t{256} << 20;

// Strict: a member the header does not have is an error, in the remote too.
Err decodeHeader(std::string_view line, Header& h) {
  auto v = json::Parse(line);
  if (!v) return v.error();
  json::Reader r(*v, /*strict=*/true);
  bool hasOrigin = false;
  r.Int("v", h.V)
      .Str("fileId", h.FileID)
      .Str("boxId", h.BoxID)
      .Str("server", h.Server)
      .Str("account", h.Account)
      .Any("origin", [&](const json::Value& ov) -> Err {
        if (!ov.is_string()) return json::ErrType;
        const std::optional<core::FileSource> origin = core::FileSourceNamed(ov.get_ref<const std::string&>());
        if (!origin) return Err::New("onbekende herkomst");
        h.Origin = *origin;
        hasOrigin = true;
        return {};
      })
      .Str("name", h.Name)
      .Int("size", h.Size)
      .Int("chunks", h.Chunks)
      .Str("type", h.Type)
      .Int("modified", h.Modified)
      .Time("addedAt", h.AddedAt)
      .Str("path", h.Path)
      .Any("remote", [&](const json::Value& rv) -> Err {
        Remote rm;
        json::Reader rr(rv, /*strict=*/true);
        rr.Str("d", rm.DriveID).Str("i", rm.ItemID).Str("tag", rm.Tag);
        if (Err e = rr.Done()) return e;
        h.Remote = std::move(rm);
        return {};
      })
      .Str("fp", h.Fingerprints)
      .Any("file", [&](const json::Value& fv) -> Err {
        // Device and inode are unsigned; they travel as the signed
        // integers of the same bits.
        int64_t dev = 0, ino = 0;
        FileIdentity id;
        json::Reader fr(fv, /*strict=*/true);
        fr.Int("dev", dev).Int("ino", ino).Int("ctime", id.Changed);
        if (Err e = fr.Done()) return e;
        id.Device = static_cast<uint64_t>(dev);
        id.Inode = static_cast<uint64_t>(ino);
        h.Identity = id;
        return {};
      });
  if (Err e = r.Done()) return e;
  if (!hasOrigin) return Err::New("herkomst ontbreekt");
  return {};
}

// Lenient: unknown members are ignored; any failure means the line makes
// no sense as a record.
Err decodeRecord(std::string_view line, Record& rec) {
  auto v = json::Parse(line);
  if (!v) return v.error();
  if (!v->is_object()) return json::ErrType;
  json::Reader r(*v);
  r.Any("i", [&](const json::Value& iv) -> Err {
     int64_t n = 0;
     if (Err e = json::DecodeInt(iv, n)) return e;
     rec.Index = n;
     return {};
   })
      .Str("fp", rec.Fingerprint)
      .Str("state", rec.State)
      .Str("code", rec.Code)
      .Any("confirmed", [&](const json::Value& cv) -> Err {
        int64_t n = 0;
        if (Err e = json::DecodeInt(cv, n)) return e;
        rec.Confirmed = n;
        return {};
      });
  return r.Done();
}

bool blank(std::string_view line) {
  return line.find_first_not_of(" \t\r\v\f") == std::string_view::npos;
}

bool jobFileName(std::string_view name) {
  return name.size() == 36 + kSuffix.size() && name.ends_with(kSuffix) &&
         kistcrypto::ValidID(name.substr(0, 36));
}

}  // namespace

std::string jobPath(std::string_view dir, std::string_view fileID) {
  return fs::Join(dir, std::string(fileID) + std::string(kSuffix));
}

std::string encodeHeader(const Header& h) {
  json::Ordered o = json::Ordered::object();
  o["v"] = h.V;
  o["fileId"] = h.FileID;
  o["boxId"] = h.BoxID;
  o["server"] = h.Server;
  o["account"] = h.Account;
  o["origin"] = std::string(core::FileSourceName(h.Origin));
  o["name"] = h.Name;
  o["size"] = h.Size;
  o["chunks"] = h.Chunks;
  if (!h.Type.empty()) o["type"] = h.Type;
  o["modified"] = h.Modified;
  o["addedAt"] = h.AddedAt.Format();
  if (!h.Path.empty()) o["path"] = h.Path;
  if (h.Remote) {
    json::Ordered r = json::Ordered::object();
    r["d"] = h.Remote->DriveID;
    r["i"] = h.Remote->ItemID;
    r["tag"] = h.Remote->Tag;
    o["remote"] = std::move(r);
  }
  if (!h.Fingerprints.empty()) o["fp"] = h.Fingerprints;
  if (h.Identity) {
    json::Ordered f = json::Ordered::object();
    f["dev"] = static_cast<int64_t>(h.Identity->Device);
    f["ino"] = static_cast<int64_t>(h.Identity->Inode);
    f["ctime"] = h.Identity->Changed;
    o["file"] = std::move(f);
  }
  return json::Encode(o);
}

std::string encodeRecord(const Record& rec) {
  json::Ordered o = json::Ordered::object();
  if (rec.Index) o["i"] = *rec.Index;
  if (!rec.Fingerprint.empty()) o["fp"] = rec.Fingerprint;
  if (!rec.State.empty()) o["state"] = rec.State;
  if (!rec.Code.empty()) o["code"] = rec.Code;
  if (rec.Confirmed) o["confirmed"] = *rec.Confirmed;
  return json::Encode(o);
}

// The names of the saved states, in the enum's order.
constexpr std::string_view kSavedStateNames[] = {"queued", "paused", "failed"};

std::string_view SavedStateName(SavedState s) { return kSavedStateNames[static_cast<size_t>(s)]; }

std::optional<SavedState> SavedStateNamed(std::string_view name) {
  return EnumNamed<SavedState>(kSavedStateNames, name);
}

bool validHeader(const Header& h) {
  if (h.V != 1) return false;
  if (!kistcrypto::ValidID(h.FileID) || !kistcrypto::ValidID(h.BoxID)) return false;
  if (h.Size < 0 || h.Chunks != kistcrypto::ChunkCount(h.Size)) return false;
  if (h.Name.empty() || h.Server.empty() || h.Account.empty()) return false;
  // A kind this program cannot take would make every resume look like a
  // changed source.
  if (!h.Fingerprints.empty() && h.Fingerprints != kTagFingerprints) return false;
  switch (h.Origin) {
    case core::FileSource::Local:
      return !h.Path.empty() && h.Path.front() == '/' && !h.Remote;
    case core::FileSource::SharePoint:
      if (h.Identity) return false;  // only a local file has one
      return h.Remote && !h.Remote->DriveID.empty() && !h.Remote->ItemID.empty() && h.Path.empty();
  }
  return false;
}

Result<std::pair<size_t, Loaded>> parse(std::string_view contents) {
  size_t last = contents.rfind('\n');
  if (last == std::string_view::npos) return Fail(ErrNoHeader);
  const size_t valid = last + 1;
  std::string_view body = contents.substr(0, last);

  size_t eol = body.find('\n');
  std::string_view first = body.substr(0, eol);
  Loaded out;
  if (decodeHeader(first, out.Header) || !validHeader(out.Header)) return Fail(ErrBadHeader);
  const int64_t chunks = out.Header.Chunks;

  while (eol != std::string_view::npos) {
    body.remove_prefix(eol + 1);
    eol = body.find('\n');
    std::string_view line = body.substr(0, eol);
    if (blank(line)) continue;
    Record rec;
    if (decodeRecord(line, rec)) {
      out.Damaged = true;
      continue;
    }
    if (rec.Index) {
      int64_t i = *rec.Index;
      if (i < 0 || i >= chunks || json::CountCodePoints(rec.Fingerprint) != 32) {
        out.Damaged = true;
        continue;
      }
      auto [it, inserted] = out.Sent.emplace(i, rec.Fingerprint);
      // The first fingerprint is the one whose chunk may have been sent.
      if (!inserted && it->second != rec.Fingerprint) out.Damaged = true;
      continue;
    }
    const std::optional<SavedState> state = SavedStateNamed(rec.State);
    if (!state || (rec.Confirmed && (*rec.Confirmed < 0 || *rec.Confirmed > out.Header.Size))) {
      out.Damaged = true;
      continue;
    }
    // Confirmed bytes hold until a later record has its own: a state
    // record without them (a resume) says nothing of what was sent.
    if (rec.Confirmed) out.Confirmed = *rec.Confirmed;
    if (*state == SavedState::Queued) {
      out.State = SavedState::Queued;
      out.Code.clear();
    } else {
      out.State = *state;
      out.Code = rec.Code;
    }
  }
  return std::pair<size_t, Loaded>(valid, std::move(out));
}

Result<std::unique_ptr<jobFile>> openJobFile(const std::string& dir, std::string_view fileID,
                                             fs::FileSystem& fsys) {
  // The id becomes a path: never let it name anything outside the directory.
  if (!kistcrypto::ValidID(fileID)) return Fail(ErrInvalidJob);
  const std::string path = jobPath(dir, fileID);
  auto contents = fs::ReadRegularFile(path, kMaxJobFileBytes);
  if (!contents) return Fail(Wrap("jobbestand lezen", contents.error()));
  auto parsed = parse(*contents);
  if (!parsed) return Fail(parsed.error());
  const size_t valid = parsed->first;

  // Positioned writes: the end is ours, so a failed append can be undone.
  // The writable side opens only a regular file, never through a link.
  auto f = fsys.OpenWritable(path);
  if (!f) return Fail(Wrap("jobbestand openen", f.error()));
  if (valid < contents->size()) {
    if (Err e = (*f)->Truncate(static_cast<int64_t>(valid))) {
      return Fail(Join({Wrap("jobbestand herstellen", e), (*f)->Close()}));
    }
  }
  return std::unique_ptr<jobFile>(new jobFile(std::move(*f), static_cast<int64_t>(valid)));
}

std::vector<Result<std::unique_ptr<jobFile>>> createJobFiles(const std::string& dir, std::span<const Header> hs,
                                                             fs::FileSystem& fsys) {
  std::vector<Result<std::unique_ptr<jobFile>>> out;
  out.reserve(hs.size());
  for (const auto& h : hs) {
    if (validHeader(h)) {
      out.emplace_back(std::unique_ptr<jobFile>());  // to be made below
    } else {
      out.emplace_back(Fail(ErrInvalidJob));
    }
  }
  auto anyLeft = [&] { return std::any_of(out.begin(), out.end(), [](const auto& r) { return r.has_value(); }); };
  if (!anyLeft()) return out;
  if (Err e = fs::MkdirAll(fsys, dir, 0700)) {
    for (auto& r : out) {
      if (r) r = Fail(Wrap("map van de wachtrij maken", e));
    }
    return out;
  }

  // Each file whole on the disk before its name can be; then one folder
  // flush makes every name of the batch durable at once.
  for (size_t k = 0; k < hs.size(); ++k) {
    if (!out[k]) continue;
    std::string line = encodeHeader(hs[k]);
    line += '\n';
    auto created = fsys.CreateTemp(dir, kTempPrefix);
    if (!created) {
      out[k] = Fail(Wrap("jobbestand maken", created.error()));
      continue;
    }
    std::unique_ptr<fs::WritableFile> f = std::move(created->first);
    const std::string tmp = created->second;
    Err werr = f->WriteAt(line, 0);
    Err serr = werr ? Err() : f->Sync();
    Err cerr = f->Close();
    if (werr || serr || cerr) {
      out[k] = Fail(Join({Wrap("jobbestand schrijven", Join({werr, serr, cerr})), fsys.Remove(tmp)}));
      continue;
    }
    if (Err e = fsys.Rename(tmp, jobPath(dir, hs[k].FileID))) {
      out[k] = Fail(Join({Wrap("jobbestand plaatsen", e), fsys.Remove(tmp)}));
    }
  }
  if (!anyLeft()) return out;
  // Until the directory is flushed a power loss can take the new names
  // away, and with them jobs the caller was told exist.
  Err derr = fsys.SyncDir(dir);
  for (size_t k = 0; k < hs.size(); ++k) {
    if (!out[k]) continue;
    const std::string target = jobPath(dir, hs[k].FileID);
    auto opened = derr ? Fail(Wrap("jobbestand plaatsen", derr)) : openJobFile(dir, hs[k].FileID, fsys);
    if (!opened) {
      // The caller is told the job was not created; it must not come back
      // as a job at the next start.
      (void)fsys.Remove(target);
    }
    out[k] = std::move(opened);
  }
  return out;
}

Result<std::unique_ptr<jobFile>> createJobFile(const std::string& dir, const Header& h, fs::FileSystem& fsys) {
  return std::move(createJobFiles(dir, std::span<const Header>(&h, 1), fsys).front());
}

Err jobFile::append(const Record& rec) {
  std::string line = encodeRecord(rec);
  line += '\n';

  MutexLock lk(mu_);
  if (!file_) return ErrJobFileClosed;
  if (Err e = file_->WriteAt(line, end_)) {
    // A partial line would swallow the next record; cut it off again. Should
    // that fail too, the next line overwrites it from the same place.
    (void)file_->Truncate(end_);
    return Wrap("jobbestand schrijven", e);
  }
  end_ += static_cast<int64_t>(line.size());
  if (Err e = file_->Sync()) return Wrap("jobbestand vastleggen", e);
  return {};
}

Err jobFile::close() {
  MutexLock lk(mu_);
  if (!file_) return {};
  Err e = file_->Close();
  file_.reset();
  return e;
}

Result<Listing> LoadDir(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) {
    int e = errno;
    if (e == ENOENT) return Listing{};
    return Fail(Wrap("wachtrij lezen", fs::PathErr("open", dir, e)));
  }
  std::vector<std::string> names;
  int rerr = 0;
  for (;;) {
    errno = 0;
    dirent* ent = ::readdir(d);
    if (!ent) {
      rerr = errno;
      break;
    }
    std::string_view name = ent->d_name;
    if (!jobFileName(name)) continue;
    bool isDir = ent->d_type == DT_DIR;
    if (ent->d_type == DT_UNKNOWN) {
      struct stat st;
      isDir = ::fstatat(::dirfd(d), ent->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
    }
    if (!isDir) names.emplace_back(name);
  }
  ::closedir(d);
  if (rerr != 0) return Fail(Wrap("wachtrij lezen", fs::PathErr("readdir", dir, rerr)));

  // Name order makes the listing, and so the order of equal times, stable.
  std::sort(names.begin(), names.end());
  Listing out;
  for (const auto& name : names) {
    // Anything may carry a job file's name: a FIFO, a link to a device.
    auto contents = fs::ReadRegularFile(fs::Join(dir, name), kMaxJobFileBytes);
    auto parsed = contents ? parse(*contents) : Fail(contents.error());
    if (!parsed || parsed->second.Header.FileID != std::string_view(name).substr(0, 36)) {
      out.Unreadable.push_back(name);
      continue;
    }
    out.Jobs.push_back(std::move(parsed->second));
  }
  std::stable_sort(out.Jobs.begin(), out.Jobs.end(),
                   [](const Loaded& a, const Loaded& b) { return a.Header.AddedAt < b.Header.AddedAt; });
  return out;
}

namespace {

std::string fingerprintText(const unsigned char* md) {
  static const char* hex = "0123456789abcdef";
  std::string out;
  out.reserve(32);
  for (int i = 0; i < 16; ++i) {
    out += hex[md[i] >> 4];
    out += hex[md[i] & 0xF];
  }
  return out;
}

}  // namespace

Result<std::string> Fingerprint(std::span<const uint8_t> sealed) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(sealed.data(), sealed.size(), md, &len, EVP_sha256(), nullptr) != 1 || len < 16) {
    return Fail(Err::New("queue: vingerafdruk berekenen mislukt"));
  }
  return fingerprintText(md);
}

Result<std::string> TagFingerprint(std::span<const uint8_t> sealed) {
  if (sealed.size() < kistcrypto::TagSize) return Fail(Err::New("queue: vingerafdruk berekenen mislukt"));
  return fingerprintText(sealed.data() + sealed.size() - kistcrypto::TagSize);
}

Result<std::string> ChunkFingerprint(const Header& h, std::span<const uint8_t> sealed) {
  return h.Fingerprints == kTagFingerprints ? TagFingerprint(sealed) : Fingerprint(sealed);
}

fingerprinter::fingerprinter() : ctx_(EVP_MD_CTX_new()) {
  ok_ = ctx_ && EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr) == 1;
}

fingerprinter::~fingerprinter() { EVP_MD_CTX_free(ctx_); }

void fingerprinter::update(std::span<const uint8_t> piece) {
  ok_ = ok_ && EVP_DigestUpdate(ctx_, piece.data(), piece.size()) == 1;
}

Result<std::string> fingerprinter::finish() {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (!ok_ || EVP_DigestFinal_ex(ctx_, md, &len) != 1 || len < 16) {
    ok_ = false;
    return Fail(Err::New("queue: vingerafdruk berekenen mislukt"));
  }
  ok_ = false;  // finished: a digest is taken once
  return fingerprintText(md);
}

void wipe(std::span<uint8_t> b) { Wipe(b); }

}  // namespace zelvo::queue
