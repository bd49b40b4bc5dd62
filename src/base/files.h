// File-system helpers over POSIX: errors with the failing step and path,
// folder creation, atomic replacement of small files, and an owned
// descriptor. Files the program writes are 0600, its folders 0700.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/errors.h"

namespace zelvo::fs {

// Fixed errors that errno values are also reachable as.
extern const Err ErrNotExist;    // "bestand bestaat niet"
extern const Err ErrExist;       // "bestand bestaat al"
extern const Err ErrPermission;  // "geen toegang"
extern const Err ErrClosed;      // "bestand is gesloten"
extern const Err ErrNotRegular;  // "geen gewoon bestand"
extern const Err ErrTooLarge;    // "bestand te groot"

// The payload of an error from a system call on a path.
struct PathError {
  std::string op;
  std::string path;
  int errnum = 0;
};

// An error "op path: system text", carrying PathError and reachable as the
// matching fixed error above when there is one.
Err PathErr(std::string_view op, std::string_view path, int errnum);

// The system's text for an errno value.
std::string ErrnoText(int errnum);

// Creates `path` and its missing parents with `mode`; an existing folder is fine.
Err MkdirAll(const std::string& path, mode_t mode = 0700);

// Joins two path pieces with one "/".
std::string Join(std::string_view a, std::string_view b);

// An open file descriptor, closed when dropped.
class File {
 public:
  File() = default;
  explicit File(int fd, std::string path = {}) : fd_(fd), path_(std::move(path)) {}
  File(File&& o) noexcept : fd_(o.fd_), path_(std::move(o.path_)) { o.fd_ = -1; }
  File& operator=(File&& o) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File();

  static Result<File> Open(const std::string& path, int flags, mode_t mode = 0600);

  int fd() const { return fd_; }
  bool isOpen() const { return fd_ >= 0; }
  const std::string& path() const { return path_; }

  // Writes everything or fails.
  Err WriteAll(std::span<const uint8_t> data);
  Err WriteAll(std::string_view data) {
    return WriteAll(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(data.data()), data.size()));
  }
  // Reads up to data.size() bytes at `offset`, retrying short reads; gives
  // the count read (less only at the end of the file).
  Result<size_t> ReadAt(std::span<uint8_t> data, int64_t offset) const;
  Err Sync();
  Result<int64_t> Size() const;
  // Closes now and reports the close's failure; a second call gives ErrClosed.
  Err Close();

 private:
  int fd_ = -1;
  std::string path_;
};

// Reads a whole file.
Result<std::string> ReadFile(const std::string& path);

// Reads a whole file of the program's own data directory, where anything
// may have been put under an expected name: only a regular file, never
// through a symbolic link in the last component (ErrNotRegular; a FIFO
// would block the read, a link to a device could be read forever), and no
// more than `maxBytes` (ErrTooLarge).
Result<std::string> ReadRegularFile(const std::string& path, int64_t maxBytes);

// Opens a file of the data directory with `flags`, refusing what
// ReadRegularFile refuses: opening does not block and does not follow a
// symbolic link in the last component, and the result is a regular file.
Result<File> OpenRegular(const std::string& path, int flags, mode_t mode = 0600);

// Replaces `dir/name` in one step: a new temporary file in `dir` whose name
// begins with `tempPrefix`, owner-only, written, flushed to stable storage,
// closed and renamed over the target. Failures before the rename are
// wrapped in `writeStep`, the rename's in `placeStep`; the temporary file
// never stays behind.
Err WriteFileAtomic(const std::string& dir, std::string_view tempPrefix, std::string_view name,
                    std::string_view data, std::string_view writeStep, std::string_view placeStep);

// Flushes a folder's entries (after a rename or a new file in it).
Err SyncDir(const std::string& dir);

}  // namespace zelvo::fs
