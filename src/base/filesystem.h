// The file operations whose effect has to survive a power loss (creating,
// writing, truncating, renaming and removing files and folders, and
// flushing files and folders to stable storage) behind one small
// interface, so that a test can stand between a component and the disk
// and see what was made durable when. Reading stays with files.h: what a
// power loss leaves behind is read back from the real folder.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "base/errors.h"

namespace zelvo::fs {

// A file open for writing. Used by one thread at a time.
class WritableFile {
 public:
  virtual ~WritableFile() = default;
  // Writes all of `data` at `offset`, or fails.
  virtual Err WriteAt(std::string_view data, int64_t offset) = 0;
  virtual Err Truncate(int64_t size) = 0;
  // Returns once the file's contents are on stable storage.
  virtual Err Sync() = 0;
  // Closes now and reports the close's failure; a second call gives ErrClosed.
  virtual Err Close() = 0;
};

// All operations are safe from any thread. Errors are PathErr values.
class FileSystem {
 public:
  virtual ~FileSystem() = default;
  // Creates one folder; ErrExist when a folder of that name is there already.
  virtual Err Mkdir(const std::string& dir, mode_t mode) = 0;
  // Creates a new, empty file with owner-only permissions in `dir`, named
  // `prefix` followed by a random part; the file and its path.
  virtual Result<std::pair<std::unique_ptr<WritableFile>, std::string>> CreateTemp(const std::string& dir,
                                                                                   std::string_view prefix) = 0;
  // Opens an existing file for writing, neither creating nor truncating it.
  virtual Result<std::unique_ptr<WritableFile>> OpenWritable(const std::string& path) = 0;
  // Renames within one folder, replacing what has the new name.
  virtual Err Rename(const std::string& from, const std::string& to) = 0;
  virtual Err Remove(const std::string& path) = 0;
  // Returns once the folder's entries (names created, renamed or removed
  // in it) are on stable storage.
  virtual Err SyncDir(const std::string& dir) = 0;
};

// The system's own file system.
FileSystem& Posix();

// Creates `dir` and its missing parents with `mode`, each new folder made
// durable in its parent: a folder that a power loss can take away takes
// every file in it along. An existing folder is fine.
Err MkdirAll(FileSystem& fsys, const std::string& dir, mode_t mode = 0700);

}  // namespace zelvo::fs
