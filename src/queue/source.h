// Where an upload reads its plaintext: a file on the local disk or a drive
// item. A source delivers exactly the bytes asked for or says that it
// changed, and can confirm at the end that it did not change meanwhile.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "base/context.h"
#include "base/errors.h"
#include "base/time.h"
#include "core/enums.h"

namespace zelvo::queue {

// The one error every source gives when its bytes are no longer the ones
// it was opened with: "queue: de bron is gewijzigd". Test it by identity.
extern const Err ErrSourceChanged;

// What tells a local file apart beyond its size and modification time: the
// file itself (device and inode) and its change time, which its owner
// cannot set back. Any write moves the change time.
struct FileIdentity {
  uint64_t Device = 0;
  uint64_t Inode = 0;
  int64_t Changed = 0;  // change time, ns since the Unix epoch

  friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
};

struct SourceInfo {
  std::string Name;  // shown in the queue and put in the manifest
  int64_t Size = 0;
  std::string Type;  // media type, or empty
  Time Modified;
  core::FileSource Origin = core::FileSource::Local;
  std::optional<FileIdentity> Identity;  // local files only

  friend bool operator==(const SourceInfo&, const SourceInfo&) = default;
};

// The upload pipeline calls Info once, then ReadAt any number of times
// (from several threads at once), then Verify, then Close. Info, Verify
// and Close are never called concurrently with each other.
class Source {
 public:
  virtual ~Source() = default;

  virtual SourceInfo Info() = 0;
  // Fills all of `buf` with the bytes at `offset`. Fails with the context's
  // error once it has ended, ErrSourceChanged when those bytes are no longer
  // there, an error reachable as fs::ErrNotExist when the source is gone,
  // and any other error when it cannot be read.
  virtual Err ReadAt(const Context& ctx, std::span<uint8_t> buf, int64_t offset) = 0;
  // Succeeds only if the source has not changed since it was opened; fails
  // like ReadAt otherwise.
  virtual Err Verify(const Context& ctx) = 0;
  // Releases the source.
  virtual Err Close() = 0;
};

}  // namespace zelvo::queue
