/*
 * Implements the FileSystem interface directly on POSIX calls. Posix hands out one shared posixFS,
 * whose files are posixFile objects around an owned File. MkdirAll works only through the
 * interface, so it runs the same way on another implementation, and relies on Mkdir's errors being
 * recognisable as ErrExist or ErrNotExist.
 */
#include "base/filesystem.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#include "base/files.h"

namespace zelvo::fs {

namespace {

class posixFile final : public WritableFile {
 public:
  explicit posixFile(File f) : f_(std::move(f)) {}

  // Writes at an explicit offset and resumes after short writes, so the descriptor's own position
  // plays no part. A failure can leave the first part of `data` written.
  Err WriteAt(std::string_view data, int64_t offset) override {
    if (!f_.isOpen()) return ErrClosed;
    size_t done = 0;
    while (done < data.size()) {
      ssize_t n = ::pwrite(f_.fd(), data.data() + done, data.size() - done, offset + static_cast<int64_t>(done));
      if (n < 0) {
        if (errno == EINTR) continue;
        return PathErr("write", f_.path(), errno);
      }
      done += static_cast<size_t>(n);
    }
    return {};
  }
  Err Truncate(int64_t size) override {
    if (!f_.isOpen()) return ErrClosed;
    if (::ftruncate(f_.fd(), static_cast<off_t>(size)) != 0) return PathErr("truncate", f_.path(), errno);
    return {};
  }
  Err Sync() override { return f_.Sync(); }
  Err Close() override { return f_.Close(); }

 private:
  File f_;
};

// Holds no state, so concurrent calls share nothing within the object.
class posixFS final : public FileSystem {
 public:
  Err Mkdir(const std::string& dir, mode_t mode) override {
    if (::mkdir(dir.c_str(), mode) == 0) return {};
    int e = errno;
    struct stat st;
    // mkdir reports EEXIST for a plain file too. Changing it to ENOTDIR keeps MkdirAll from taking
    // that file for an existing folder.
    if (e == EEXIST && ::stat(dir.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) e = ENOTDIR;
    return PathErr("mkdir", dir, e);
  }

  Result<std::pair<std::unique_ptr<WritableFile>, std::string>> CreateTemp(const std::string& dir,
                                                                           std::string_view prefix) override {
    std::string tmpl = Join(dir, std::string(prefix) + "XXXXXX");
    // mkostemp replaces the X's in place, so from here on tmpl is the real path.
    int fd = ::mkostemp(tmpl.data(), O_CLOEXEC);  // mode 0600
    if (fd < 0) return Fail(PathErr("createtemp", tmpl, errno));
    return std::pair<std::unique_ptr<WritableFile>, std::string>(std::make_unique<posixFile>(File(fd, tmpl)), tmpl);
  }

  Result<std::unique_ptr<WritableFile>> OpenWritable(const std::string& path) override {
    // Only a regular file, never through a link: the names it opens are in
    // the data directory, where anything may have been put.
    auto f = OpenRegular(path, O_WRONLY);
    if (!f) return Fail(f.error());
    return std::unique_ptr<WritableFile>(std::make_unique<posixFile>(std::move(*f)));
  }

  Err Rename(const std::string& from, const std::string& to) override {
    if (::rename(from.c_str(), to.c_str()) != 0) return PathErr("rename", from, errno);
    return {};
  }

  Err Remove(const std::string& path) override {
    if (::unlink(path.c_str()) != 0) return PathErr("remove", path, errno);
    return {};
  }

  // The qualifier is needed: a bare SyncDir would call this method again without end.
  Err SyncDir(const std::string& dir) override { return fs::SyncDir(dir); }
};

// "a/b" gives "a", "b" gives "." and "/b" gives "/". Both "/" and "." are their own parent, which
// is where MkdirAll stops climbing.
std::string parentOf(const std::string& path) {
  auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

}  // namespace

FileSystem& Posix() {
  static posixFS p;
  return p;
}

// With only "/d" present, "/d/a/b" first fails with ErrNotExist; the recursion makes "/d/a" and
// flushes "/d", then the retry makes "b" and flushes "/d/a".
Err MkdirAll(FileSystem& fsys, const std::string& dir, mode_t mode) {
  Err e = fsys.Mkdir(dir, mode);
  if (Is(e, ErrExist)) return {};
  if (Is(e, ErrNotExist) && parentOf(dir) != dir) {
    if (Err pe = MkdirAll(fsys, parentOf(dir), mode)) return pe;
    e = fsys.Mkdir(dir, mode);
    // Someone else may have made the folder between the two attempts.
    if (Is(e, ErrExist)) return {};
  }
  if (e) return e;
  return fsys.SyncDir(parentOf(dir));
}

}  // namespace zelvo::fs
