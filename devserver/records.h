// The development service's records: boxes with their files, stored pieces
// and upload credentials as kept on disk, the refusals it answers with, and
// the JSON forms of both.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/errors.h"
#include "base/json.h"
#include "base/time.h"

namespace zelvo::devserver {

inline constexpr int64_t kChunkSize = 4194304;                // plaintext bytes per chunk
inline constexpr int64_t kTagSize = 16;                       // a sealed chunk is its plaintext + this
inline constexpr int64_t kMaxSealedChunk = kChunkSize + kTagSize;
inline constexpr int64_t kMaxManifest = 1048576;              // sealed manifest bound
inline constexpr int64_t kMaxChunks = 100000000;              // block ids hold 8 digits
inline constexpr int64_t kMaxPlainSize = (int64_t{1} << 53) - 1;

// A refusal as the protocol answers it: a status and the error body
// {"error": code, "missing": [...]}.
struct Refusal {
  int status = 0;
  std::string code;
  std::vector<int64_t> missing;
  std::string retryAfter;  // Retry-After header, empty for none
};

// An error carrying a Refusal; its text is "devserver: " and the code.
Err Refuse(int status, std::string code, std::vector<int64_t> missing = {});
std::string ErrorBody(const Refusal& r);

// Chunk arithmetic of the seal format, as far as the service sees it.
int64_t ChunkCount(int64_t plainSize);
int64_t PlainLength(int64_t plainSize, int64_t index);

// What the service holds of one stored piece (a block or a part): its
// length as it was put, which completion compares with the piece on disk.
struct Piece {
  int64_t size = 0;
};

// An upload credential: only its hash is kept. `serial` orders credentials
// of this run (0 for those read from disk) so that faults can refuse the
// ones issued before a point in time.
struct Credential {
  std::string hash;
  Time expiresAt;
  uint64_t serial = 0;
};

struct FileRec {
  std::string id;
  int64_t chunks = 0;
  int64_t cipherSize = 0;
  std::string mode = "blocks";  // fixed at the first registration
  int64_t blocksPerPart = 0;    // parts mode only
  bool complete = false;
  std::map<int64_t, Piece> pieces;  // by chunk index (blocks) or part number (parts)
  std::vector<Credential> credentials;

  int64_t PlainSize() const { return cipherSize - kTagSize * chunks; }
  bool Parts() const { return mode == "parts"; }
  // Number of pieces the file is uploaded in: chunks, or parts.
  int64_t PieceCount() const;
  // The chunk indexes [first, end) that piece `n` covers.
  std::pair<int64_t, int64_t> ChunkRange(int64_t n) const;
  // The sealed length piece `n` must have.
  int64_t ExpectedSize(int64_t n) const;
  // The piece that holds chunk `index`.
  int64_t PieceOf(int64_t index) const { return Parts() ? index / blocksPerPart : index; }
  std::vector<int64_t> HeldChunks() const;
  std::vector<int64_t> MissingChunks() const;
  // Adds a credential, the oldest giving way past kMaxCredentials.
  void KeepCredential(Credential c);
};

inline constexpr size_t kMaxCredentials = 16;  // per file

struct BoxRec {
  std::string id;
  std::string owner;  // the account's e-mail address
  std::string recipient;
  std::string status = "open";
  Time expiresAt;
  Time createdAt;
  std::optional<Time> sharedAt;
  int64_t seq = 0;  // creation order, breaks ties between equal creation times
  int64_t manifestVersion = 0;
  int64_t journal = 0;  // the generation of the journal that continues this record
  std::vector<FileRec> files;  // in registration order

  FileRec* FindFile(std::string_view fileId);
  int64_t TotalBytes() const;  // plaintext bytes of all registered files
};

// The file on disk (box.json). Stored pieces are not in it: the file's
// folder is their record (see store.cc).
std::string EncodeBoxRec(const BoxRec& b);
Result<BoxRec> DecodeBoxRec(std::string_view text);

// The lines of a box's journal: the changes since box.json was written,
// one JSON object a line, applied in order over the record.
std::string JournalNewFile(const FileRec& f);
std::string JournalCredential(std::string_view fileId, const Credential& c);
std::string JournalComplete(std::string_view fileId);
std::string JournalDeleteFile(std::string_view fileId);
Err ApplyJournalLine(BoxRec& b, std::string_view line);

struct PartURL {
  int64_t part = 0;
  std::string url;
};

// The answer to registering a file.
struct Ticket {
  std::string urlTemplate;  // blocks mode; empty when nothing is left to upload
  std::optional<Time> expiresAt;
  std::vector<int64_t> uploadedChunks;
  std::string mode = "blocks";
  int64_t blocksPerPart = 0;
  int64_t parts = 0;
  std::vector<PartURL> urls;
  bool complete = false;
};

// Wire forms of the answers.
json::Ordered BoxJSON(const BoxRec& b);
json::Ordered FileJSON(const FileRec& f);
json::Ordered TicketJSON(const Ticket& t);
json::Ordered PartURLsJSON(const std::vector<PartURL>& urls, const std::optional<Time>& expiresAt);

}  // namespace zelvo::devserver
