// Where the development service keeps the pieces of uploaded files: the
// seam between the store's records (boxes, files, credentials, in store.h)
// and the storage the client puts its blocks and parts into. The built-in
// disk store takes the pieces at the service's own storage endpoints; an
// object store (Azure Blob, S3) takes them straight from the client, under
// a signature the ticket carries, and is asked what it holds.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "base/errors.h"
#include "base/log.h"
#include "base/time.h"
#include "devserver/records.h"

namespace zelvo::devserver {

struct UploadSettings;

// What a ticket grants: until when, and for the service's own storage
// endpoints the credential its URLs carry (a store that signs its URLs
// does not need it).
struct Grant {
  std::string_view token;
  Time expiresAt;
};

// The pieces a store holds of one file, by piece number (the chunk index in
// blocks mode, the part number in parts mode), each with its length.
using Holding = std::map<int64_t, Piece>;

class Backend {
 public:
  virtual ~Backend() = default;

  // "disk", "azure", ...: for messages and the data folder's stamp.
  virtual std::string_view Name() const = 0;
  // What a data folder made with this store must have recorded, so that a
  // restart with another store (or another container) is refused rather
  // than losing track of the pieces: e.g. "azure http://.../account/container".
  virtual std::string Stamp() const = 0;

  // Whether the pieces come to the service's own storage endpoints, with
  // their lengths and sums kept in the store's records (the disk store).
  // Otherwise the endpoints refuse, and the store is asked what it holds.
  virtual bool ReceivesPieces() const { return false; }
  // Refuses upload settings this store cannot serve (a mode it has no form
  // for), at start and when the settings change.
  virtual Err CheckSettings(const UploadSettings& s) const = 0;
  // The service's origin, once its port is bound.
  virtual void SetBaseURL(const std::string& url) { (void)url; }

  // The ticket's URL template with one "{blockId}" in its query, and one
  // part's URL. Neither carries more than the grant: rights to put this
  // file's pieces until the grant's expiry.
  virtual Result<std::string> BlockTemplate(const std::string& boxId, const FileRec& f, const Grant& g) = 0;
  virtual Result<std::string> PartURL(const std::string& boxId, const FileRec& f, int64_t part, const Grant& g) = 0;

  // What the store holds of a file that is not complete: what a new ticket
  // reports as uploaded, and what completion checks. The disk store answers
  // from the records `f` carries.
  virtual Result<Holding> Held(const std::string& boxId, const FileRec& f) = 0;
  // Joins the pieces of `held` (every piece of the file, each of its
  // expected length) into the file, and checks what the store then has:
  // an error when the committed file is not the registered size.
  virtual Err Commit(const std::string& boxId, const FileRec& f, const Holding& held) = 0;
  // Drops whatever the store has of the file, committed or not: an aborted
  // or deleted file, a revoked, expired or deleted box. Absent is no error.
  virtual Err Remove(const std::string& boxId, const std::string& fileId) = 0;
  // `length` bytes from `offset` of piece `n` of a complete file, as stored
  // (shorter when the piece is shorter); the recipient's page reads sealed
  // chunks through this.
  virtual Result<std::string> ReadRange(const std::string& boxId, const FileRec& f, int64_t n, int64_t offset,
                                        int64_t length) = 0;
};

// The Azure Blob store: one blob per file, named "<box id>/<file id>" in
// the container, its chunks as blocks.
struct AzureSettings {
  std::string account;
  std::string keyFile;    // the account key (base64), in a file only its owner may read
  std::string container;
  std::string endpoint;   // e.g. http://127.0.0.1:10000/devstoreaccount1 or https://<account>.blob.core.windows.net
};

// The S3 store: one object per file, "<box id>/<file id>" in the bucket,
// uploaded as a multipart upload with one part per ticket part.
struct S3Settings {
  std::string endpoint;       // http(s)://host[:port], path-style requests
  std::string region;         // the region requests are signed for
  std::string bucket;
  std::string accessKeyFile;  // the access key id, in a file only its owner may read
  std::string secretKeyFile;  // the secret key, likewise
};

// The store chosen at start.
struct StorageSettings {
  std::string backend = "disk";  // "disk", "azure" or "s3"
  AzureSettings azure;
  S3Settings s3;
};

struct BackendContext {
  std::string dataDir;
  log::Logger logger;
  std::function<Time()> now;
};

// The built-in disk store under dataDir/boxes/<box id>/files/<file id>.
std::unique_ptr<Backend> NewDiskBackend(const BackendContext& c);
// The S3 store, its settings and keys checked and its bucket reached.
Result<std::unique_ptr<Backend>> NewS3Backend(const S3Settings& s, const BackendContext& c);
// The upload settings S3 can serve: parts mode, every part but the last
// at least 5 MiB, URLs that last at most 7 days.
Err CheckS3Upload(const UploadSettings& u);
// The store `s` names, its settings and the upload settings checked (a
// remote store is reached), and the data folder's stamp of it checked or,
// for a new folder, written.
Result<std::unique_ptr<Backend>> OpenBackend(const StorageSettings& s, const UploadSettings& u,
                                             const BackendContext& c);

}  // namespace zelvo::devserver
