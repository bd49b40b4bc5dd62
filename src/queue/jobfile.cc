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

std::string encodeHeader(const Header& h) {
  json::Ordered o = json::Ordered::object();
  o["v"] = h.V;
  o["fileId"] = h.FileID;
  o["boxId"] = h.BoxID;
  o["server"] = h.Server;
  o["account"] = h.Account;
  o["origin"] = h.Origin;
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
  return json::Encode(o);
}

std::string encodeRecord(const Record& rec) {
  json::Ordered o = json::Ordered::object();
  if (rec.Index) o["i"] = *rec.Index;
  if (!rec.Fingerprint.empty()) o["fp"] = rec.Fingerprint;
  if (!rec.State.empty()) o["state"] = rec.State;
  if (!rec.Code.empty()) o["code"] = rec.Code;
  return json::Encode(o);
}

// Strict: a member the header does not have is an error, in the remote too.
Err decodeHeader(std::string_view line, Header& h) {
  auto v = json::Parse(line);
  if (!v) return v.error();
  json::Reader r(*v, /*strict=*/true);
  r.Int("v", h.V)
      .Str("fileId", h.FileID)
      .Str("boxId", h.BoxID)
      .Str("server", h.Server)
      .Str("account", h.Account)
      .Str("origin", h.Origin)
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
      });
  return r.Done();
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
      .Str("code", rec.Code);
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

bool validHeader(const Header& h) {
  if (h.V != 1) return false;
  if (!kistcrypto::ValidID(h.FileID) || !kistcrypto::ValidID(h.BoxID)) return false;
  if (h.Size < 0 || h.Chunks != kistcrypto::ChunkCount(h.Size)) return false;
  if (h.Name.empty() || h.Server.empty() || h.Account.empty()) return false;
  if (h.Origin == "local") {
    return !h.Path.empty() && h.Path.front() == '/' && !h.Remote;
  }
  if (h.Origin == "sharepoint") {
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
    if (rec.State == "paused" || rec.State == "failed") {
      out.State = rec.State;
      out.Code = rec.Code;
    } else if (rec.State == "queued") {
      out.State.clear();
      out.Code.clear();
    } else {
      out.Damaged = true;
    }
  }
  return std::pair<size_t, Loaded>(valid, std::move(out));
}

Result<std::unique_ptr<jobFile>> openJobFile(const std::string& dir, std::string_view fileID) {
  // The id becomes a path: never let it name anything outside the directory.
  if (!kistcrypto::ValidID(fileID)) return Fail(ErrInvalidJob);
  const std::string path = jobPath(dir, fileID);
  auto contents = fs::ReadRegularFile(path, kMaxJobFileBytes);
  if (!contents) return Fail(Wrap("jobbestand lezen", contents.error()));
  auto parsed = parse(*contents);
  if (!parsed) return Fail(parsed.error());
  const size_t valid = parsed->first;

  // Not O_APPEND: the position is ours, so a failed append can be undone.
  auto f = fs::OpenRegular(path, O_WRONLY);
  if (!f) return Fail(Wrap("jobbestand openen", f.error()));
  if (valid < contents->size()) {
    if (::ftruncate(f->fd(), static_cast<off_t>(valid)) != 0) {
      Err e = fs::PathErr("truncate", path, errno);
      return Fail(Join({Wrap("jobbestand herstellen", e), f->Close()}));
    }
  }
  if (::lseek(f->fd(), 0, SEEK_END) < 0) {
    Err e = fs::PathErr("seek", path, errno);
    return Fail(Join({Wrap("jobbestand openen", e), f->Close()}));
  }
  return std::unique_ptr<jobFile>(new jobFile(std::move(*f)));
}

Result<std::unique_ptr<jobFile>> createJobFile(const std::string& dir, const Header& h) {
  if (!validHeader(h)) return Fail(ErrInvalidJob);
  if (Err e = fs::MkdirAll(dir, 0700)) return Fail(Wrap("map van de wachtrij maken", e));
  std::string line = encodeHeader(h);
  line += '\n';

  std::string tmpl = fs::Join(dir, std::string(kTempPrefix) + "XXXXXX");
  int fd = ::mkostemp(tmpl.data(), O_CLOEXEC);  // mode 0600
  if (fd < 0) return Fail(Wrap("jobbestand maken", fs::PathErr("createtemp", tmpl, errno)));
  const std::string tmp = tmpl;
  auto removeTemp = [&]() -> Err {
    if (::unlink(tmp.c_str()) != 0) return fs::PathErr("remove", tmp, errno);
    return {};
  };

  fs::File f(fd, tmp);
  Err werr = f.WriteAll(line);
  Err serr = werr ? Err() : f.Sync();
  Err cerr = f.Close();
  if (werr || serr || cerr) {
    return Fail(Join({Wrap("jobbestand schrijven", Join({werr, serr, cerr})), removeTemp()}));
  }
  const std::string target = jobPath(dir, h.FileID);
  if (::rename(tmp.c_str(), target.c_str()) != 0) {
    Err e = fs::PathErr("rename", tmp, errno);
    return Fail(Join({Wrap("jobbestand plaatsen", e), removeTemp()}));
  }
  // The new name must survive a crash as well as the contents; the rename
  // itself is already atomic, so a failure here changes nothing we could undo.
  (void)fs::SyncDir(dir);

  auto opened = openJobFile(dir, h.FileID);
  if (!opened) {
    // The caller is told the job was not created; it must not come back as
    // a job at the next start.
    ::unlink(target.c_str());
    return Fail(opened.error());
  }
  return opened;
}

Err jobFile::append(const Record& rec) {
  std::string line = encodeRecord(rec);
  line += '\n';

  std::lock_guard lk(mu_);
  if (!file_.isOpen()) return ErrJobFileClosed;
  const off_t start = ::lseek(file_.fd(), 0, SEEK_CUR);
  if (Err e = file_.WriteAll(line)) {
    // A partial line would swallow the next record; cut it off again.
    if (start >= 0 && ::ftruncate(file_.fd(), start) == 0) ::lseek(file_.fd(), start, SEEK_SET);
    return Wrap("jobbestand schrijven", e);
  }
  if (Err e = file_.Sync()) return Wrap("jobbestand vastleggen", e);
  return {};
}

Err jobFile::close() {
  std::lock_guard lk(mu_);
  if (!file_.isOpen()) return {};
  return file_.Close();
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

Result<std::string> Fingerprint(std::span<const uint8_t> sealed) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(sealed.data(), sealed.size(), md, &len, EVP_sha256(), nullptr) != 1 || len < 16) {
    return Fail(Err::New("queue: vingerafdruk berekenen mislukt"));
  }
  static const char* hex = "0123456789abcdef";
  std::string out;
  out.reserve(32);
  for (int i = 0; i < 16; ++i) {
    out += hex[md[i] >> 4];
    out += hex[md[i] & 0xF];
  }
  return out;
}

void wipe(std::span<uint8_t> b) { Wipe(b); }

}  // namespace zelvo::queue
