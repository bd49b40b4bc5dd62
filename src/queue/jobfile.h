// Job files: one append-only file per upload job in the queue directory,
// holding the job's header and a line per chunk fingerprint or state
// change, so an upload can resume safely after a restart or crash.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/errors.h"
#include "base/files.h"
#include "base/filesystem.h"
#include "base/sync.h"
#include "base/time.h"
#include "queue/source.h"

struct evp_md_ctx_st;  // OpenSSL's EVP_MD_CTX

namespace zelvo::queue {

// A job's fingerprints are its chunks' GCM tags (see TagFingerprint).
inline constexpr std::string_view kTagFingerprints = "tag";

// The fixed errors of job files, compared by identity.
extern const Err ErrInvalidJob;     // "queue: ongeldige job"
extern const Err ErrNoHeader;       // "queue: jobbestand zonder kopregel"
extern const Err ErrBadHeader;      // "queue: onleesbare kopregel"
extern const Err ErrJobFileClosed;  // "queue: jobbestand is gesloten"

// Where a SharePoint or OneDrive source lives.
struct Remote {
  std::string DriveID;  // "d"
  std::string ItemID;   // "i"
  std::string Tag;      // "tag": the item's change tag as the drive reported it

  friend bool operator==(const Remote&, const Remote&) = default;
};

// The first line of a job file: what the job uploads and where to.
struct Header {
  int64_t V = 0;  // format version, always 1
  std::string FileID;
  std::string BoxID;
  std::string Server;   // origin of the service
  std::string Account;  // tenant id "/" e-mail
  core::FileSource Origin = core::FileSource::Local;  // "origin": "local" or "sharepoint"
  std::string Name;
  int64_t Size = 0;
  int64_t Chunks = 0;  // kistcrypto::ChunkCount(Size)
  std::string Type;    // media type; optional
  int64_t Modified = 0;  // local sources: modification time, ns since the Unix epoch
  Time AddedAt;          // the queue's order
  std::string Path;      // local sources: absolute path; empty for SharePoint
  std::optional<queue::Remote> Remote;  // SharePoint sources only
  // "fp": which fingerprint the records hold. kTagFingerprints for every
  // job added now; empty in job files written before it existed, whose
  // records hold SHA-256 fingerprints and are checked that way.
  std::string Fingerprints;
  // "file": local sources, the file as it was when the job was added
  // ("dev", "ino", "ctime"). Job files written before it existed have
  // none; they are resumed on size and modification time alone.
  std::optional<FileIdentity> Identity;

  friend bool operator==(const Header&, const Header&) = default;
};

// One later line of a job file. Every member is optional: a fingerprint
// record has Index and Fingerprint, a state record State (and Code when
// the state is "failed", and Confirmed when it knows more than the records
// before it).
struct Record {
  std::optional<int64_t> Index;
  std::string Fingerprint;
  std::string State;
  std::string Code;
  // "confirmed": the bytes of the file the service had confirmed holding
  // when the state was written. Shown for a job loaded from its file, and
  // never trusted for the upload: a resumed run asks the service again.
  std::optional<int64_t> Confirmed;

  friend bool operator==(const Record&, const Record&) = default;
};

// What the state records of a job file say of the job: queued (again,
// or never anything else), paused, or failed with a code.
enum class SavedState { Queued, Paused, Failed };
// The state's name in a record: "queued", "paused" or "failed".
std::string_view SavedStateName(SavedState s);
// The state a record's name stands for; nullopt for a name no job file holds.
std::optional<SavedState> SavedStateNamed(std::string_view name);

// What a job file says once read.
struct Loaded {
  queue::Header Header;
  std::map<int64_t, std::string> Sent;  // chunk index to fingerprint
  SavedState State = SavedState::Queued;
  std::string Code;   // the failure code of a failed job
  // The confirmed bytes of the last state record that has them; 0 in job
  // files written before they were recorded.
  int64_t Confirmed = 0;
  bool Damaged = false;  // the file held records that make no sense
};

// A job file open for appending. Appends and closing are serialised by the
// file's own lock, which comes after the queue manager's lock. Every write
// goes through the file system it was opened with.
class jobFile {
 public:
  jobFile(const jobFile&) = delete;
  jobFile& operator=(const jobFile&) = delete;

  // Writes one record line and returns once it is on stable storage.
  // A failed append leaves nothing behind that later lines could be glued to.
  Err append(const Record& rec);
  // Closes the handle; later appends give ErrJobFileClosed. Closing again
  // does nothing.
  Err close();

 private:
  friend Result<std::unique_ptr<jobFile>> openJobFile(const std::string& dir, std::string_view fileID,
                                                      fs::FileSystem& fsys);
  jobFile(std::unique_ptr<fs::WritableFile> f, int64_t end) : file_(std::move(f)), end_(end) {}

  Mutex mu_;
  std::unique_ptr<fs::WritableFile> file_ GUARDED_BY(mu_);  // null once closed
  int64_t end_ GUARDED_BY(mu_) = 0;                         // where the next line goes
};

// The path of a job's file: dir "/" file id ".job".
std::string jobPath(std::string_view dir, std::string_view fileID);

// Whether a header describes a job that can be uploaded: version 1, both
// ids valid, size 0 or more with the matching chunk count, name, server
// and account set, fingerprints known (tags, or none named), and either a local origin with an absolute path and no
// remote, or a SharePoint origin with drive and item id and neither path
// nor file identity. The type, modification time, added-at time and tag
// are not looked at.
bool validHeader(const Header& h);

// Writes a new job file atomically (temporary file, fsync, rename, and the
// directory flushed; the queue directory is created 0700 when missing) and
// opens it. Once it returns the job survives a power loss.
Result<std::unique_ptr<jobFile>> createJobFile(const std::string& dir, const Header& h,
                                               fs::FileSystem& fsys = fs::Posix());

// createJobFile for a batch: every file is written, flushed and renamed
// into place, then the folder is flushed once for all of them. One result
// per header, in order; once it returns, each job that succeeded survives
// a power loss, and none that failed comes back.
std::vector<Result<std::unique_ptr<jobFile>>> createJobFiles(const std::string& dir, std::span<const Header> hs,
                                                             fs::FileSystem& fsys = fs::Posix());

// Opens an existing job file for appending, cutting it back to its valid
// prefix first (a torn last line from a crash during an append).
Result<std::unique_ptr<jobFile>> openJobFile(const std::string& dir, std::string_view fileID,
                                             fs::FileSystem& fsys = fs::Posix());

// The line of a header and of a record as a job file holds them, without
// the line feed: compact JSON, empty optional members left out.
std::string encodeHeader(const Header& h);
std::string encodeRecord(const Record& rec);

// Reads job file contents: the length of the valid prefix (up to and
// including the last line feed) and the loaded job. Records that make no
// sense mark the job damaged instead of failing; only a missing or
// unreadable header is an error.
Result<std::pair<size_t, Loaded>> parse(std::string_view contents);

// The job files of a queue directory.
struct Listing {
  std::vector<Loaded> Jobs;             // by added-at time, oldest first
  std::vector<std::string> Unreadable;  // file names, left untouched
};

// Loads every "<lower-case uuid>.job" entry of the queue directory that is
// not a folder; everything else is ignored. Entries that are not regular
// files (symbolic links too) or are too large to be a job file are named
// unreadable without being read. A missing directory is an empty queue;
// only a directory that cannot be listed is an error.
Result<Listing> LoadDir(const std::string& dir);

// The fingerprint of a sealed chunk: the first 16 bytes of its SHA-256
// digest in 32 lower-case hex characters. Fails only when the digest
// cannot be computed.
Result<std::string> Fingerprint(std::span<const uint8_t> sealed);

// The fingerprint of a sealed chunk in a job that uses tags: its last 16
// bytes, the GCM tag, in 32 lower-case hex characters. The tag is a MAC
// under the file key over exactly the chunk's ciphertext, and sealing is
// deterministic, so it changes with the source as a digest would, and it
// costs nothing beyond the seal. Fails on fewer than 16 bytes.
Result<std::string> TagFingerprint(std::span<const uint8_t> sealed);

// The fingerprint of a sealed chunk as the job's header says it is taken.
Result<std::string> ChunkFingerprint(const Header& h, std::span<const uint8_t> sealed);

// The SHA-256 fingerprint taken piece by piece over a sealed chunk, for a
// chunk that is sealed in pieces.
class fingerprinter {
 public:
  fingerprinter();
  ~fingerprinter();
  fingerprinter(const fingerprinter&) = delete;
  fingerprinter& operator=(const fingerprinter&) = delete;
  void update(std::span<const uint8_t> piece);
  // Fails only when the digest cannot be computed.
  Result<std::string> finish();

 private:
  ::evp_md_ctx_st* ctx_;
  bool ok_;
};

// Overwrites key material with zeros.
void wipe(std::span<uint8_t> b);

}  // namespace zelvo::queue
