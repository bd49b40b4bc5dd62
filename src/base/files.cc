/*
 * Turns POSIX calls into functions that report failure as an Err carrying step, path and errno.
 * File owns one descriptor, with -1 standing for closed; the reading and writing functions hold
 * one, so their early returns close it. OpenRegular tightens File::Open, and ReadRegularFile
 * builds on it. WriteFileAtomic fills a temporary file and must flush it before the rename makes
 * it visible.
 */
#include "base/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace zelvo::fs {

const Err ErrNotExist = Err::New("bestand bestaat niet");
const Err ErrExist = Err::New("bestand bestaat al");
const Err ErrPermission = Err::New("geen toegang");
const Err ErrClosed = Err::New("bestand is gesloten");
const Err ErrNotRegular = Err::New("geen gewoon bestand");
const Err ErrTooLarge = Err::New("bestand te groot");

std::string ErrnoText(int errnum) {
  char buf[256];
  // The GNU strerror_r returns the text's address, which need not be buf.
  return std::string(strerror_r(errnum, buf, sizeof buf));
}

// ENOENT on "/x/a" with op "open" gives a text beginning "open /x/a: " and makes Is(e,
// ErrNotExist) true. An errno without a fixed error leaves `kind` empty, and WithPayload then
// records no cause.
Err PathErr(std::string_view op, std::string_view path, int errnum) {
  Err kind;
  if (errnum == ENOENT) kind = ErrNotExist;
  if (errnum == EEXIST) kind = ErrExist;
  if (errnum == EACCES || errnum == EPERM) kind = ErrPermission;
  std::string text;
  text.append(op).append(" ").append(path).append(": ").append(ErrnoText(errnum));
  return Err::WithPayload(PathError{std::string(op), std::string(path), errnum}, std::move(text), kind);
}

// "a/" and "//b" give "a/b". An empty `a` returns `b` unchanged, so a relative name does not turn
// into an absolute one.
std::string Join(std::string_view a, std::string_view b) {
  std::string out(a);
  if (out.empty()) return std::string(b);
  if (out.back() != '/') out += '/';
  while (!b.empty() && b.front() == '/') b.remove_prefix(1);
  out.append(b);
  return out;
}

Err MkdirAll(const std::string& path, mode_t mode) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return PathErr("mkdir", path, ENOTDIR);
  }
  auto slash = path.find_last_of('/');
  // A slash at position 0 means the parent is the root, which ends the recursion.
  if (slash != std::string::npos && slash > 0) {
    std::string parent = path.substr(0, slash);
    if (Err e = MkdirAll(parent, mode)) return e;
  }
  if (::mkdir(path.c_str(), mode) != 0) {
    int e = errno;
    // Another process may have made the folder since the first stat. A trailing slash also ends
    // here: for "a/b/" the recursion has just made "a/b". The errno was saved because this stat
    // can overwrite it.
    if (e == EEXIST && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return PathErr("mkdir", path, e);
  }
  return {};
}

File& File::operator=(File&& o) noexcept {
  // Without this check, assigning a File to itself would close its descriptor and lose it.
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = o.fd_;
    path_ = std::move(o.path_);
    o.fd_ = -1;
  }
  return *this;
}

File::~File() {
  if (fd_ >= 0) ::close(fd_);
}

Result<File> File::Open(const std::string& path, int flags, mode_t mode) {
  int fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
  if (fd < 0) return Fail(PathErr("open", path, errno));
  return File(fd, path);
}

// A short write resumes where it stopped: if 4 of 10 bytes are taken, the next call offers the
// remaining 6. After a failure, part of the data may already be in the file.
Err File::WriteAll(std::span<const uint8_t> data) {
  if (fd_ < 0) return ErrClosed;
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd_, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return PathErr("write", path_, errno);
    }
    done += static_cast<size_t>(n);
  }
  return {};
}

Result<size_t> File::ReadAt(std::span<uint8_t> data, int64_t offset) const {
  if (fd_ < 0) return Fail(ErrClosed);
  size_t done = 0;
  while (done < data.size()) {
    // pread leaves the descriptor's own position alone. Reading 16 bytes at offset 90 of a
    // 100-byte file gets 10, then 0 at the end, and returns 10.
    ssize_t n = ::pread(fd_, data.data() + done, data.size() - done, offset + static_cast<int64_t>(done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(PathErr("read", path_, errno));
    }
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  return done;
}

Err File::Sync() {
  if (fd_ < 0) return ErrClosed;
  if (::fsync(fd_) != 0) return PathErr("sync", path_, errno);
  return {};
}

Result<int64_t> File::Size() const {
  if (fd_ < 0) return Fail(ErrClosed);
  struct stat st;
  if (::fstat(fd_, &st) != 0) return Fail(PathErr("stat", path_, errno));
  return static_cast<int64_t>(st.st_size);
}

Err File::Close() {
  if (fd_ < 0) return ErrClosed;
  int fd = fd_;
  // Cleared before the close, so that even after a failed close the destructor does not close a
  // number that may by then belong to another file.
  fd_ = -1;
  if (::close(fd) != 0) return PathErr("close", path_, errno);
  return {};
}

Result<std::string> ReadFile(const std::string& path) {
  auto f = File::Open(path, O_RDONLY);
  if (!f) return Fail(f.error());
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(f->fd(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(PathErr("read", path, errno));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

Result<File> OpenRegular(const std::string& path, int flags, mode_t mode) {
  // O_NOFOLLOW makes a link in the last component fail with ELOOP; O_NONBLOCK keeps the open of a
  // FIFO from waiting for its other end.
  auto f = File::Open(path, flags | O_NOFOLLOW | O_NONBLOCK, mode);
  if (!f) {
    // ELOOP has no fixed error of its own, so the number is taken from the payload.
    if (const auto* pe = As<PathError>(f.error()); pe && pe->errnum == ELOOP) {
      return Fail(Wrap("open " + path, ErrNotRegular));  // a symbolic link
    }
    return Fail(f.error());
  }
  struct stat st;
  // Checks the opened descriptor, not the path, which could name something else by now.
  if (::fstat(f->fd(), &st) != 0) return Fail(PathErr("stat", path, errno));
  if (!S_ISREG(st.st_mode)) return Fail(Wrap("open " + path, ErrNotRegular));
  // Regular files ignore O_NONBLOCK for reading and writing, but the
  // descriptor outlives this check: give it back its ordinary flags.
  int fl = ::fcntl(f->fd(), F_GETFL);
  if (fl < 0 || ::fcntl(f->fd(), F_SETFL, fl & ~O_NONBLOCK) != 0) return Fail(PathErr("fcntl", path, errno));
  return f;
}

Result<std::string> ReadRegularFile(const std::string& path, int64_t maxBytes) {
  auto f = OpenRegular(path, O_RDONLY);
  if (!f) return Fail(f.error());
  auto size = f->Size();
  if (!size) return Fail(size.error());
  // Refuses before reading and also bounds the reservation below.
  if (*size > maxBytes) return Fail(Wrap("read " + path, ErrTooLarge));
  std::string out;
  out.reserve(static_cast<size_t>(*size));
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(f->fd(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(PathErr("read", path, errno));
    }
    if (n == 0) break;
    // The file may grow while it is read.
    if (static_cast<int64_t>(out.size()) + n > maxBytes) return Fail(Wrap("read " + path, ErrTooLarge));
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

Err SyncDir(const std::string& dir) {
  auto f = File::Open(dir, O_RDONLY | O_DIRECTORY);
  if (!f) return f.error();
  return f->Sync();
}

Err WriteFileAtomic(const std::string& dir, std::string_view tempPrefix, std::string_view name,
                    std::string_view data, std::string_view writeStep, std::string_view placeStep) {
  // Made in the target's own folder, because rename cannot cross file systems.
  std::string tmpl = Join(dir, std::string(tempPrefix) + "XXXXXX");
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  int fd = ::mkostemp(buf.data(), O_CLOEXEC);  // mode 0600
  if (fd < 0) return Wrap(writeStep, PathErr("createtemp", tmpl, errno));
  std::string tmp(buf.data());
  File f(fd, tmp);
  // All three steps run even if an earlier one fails, so the descriptor is closed before the
  // unlink and each failure is reported. Join drops the empty ones.
  Err werr = f.WriteAll(data);
  Err serr = f.Sync();
  Err cerr = f.Close();
  if (werr || serr || cerr) {
    ::unlink(tmp.c_str());
    return Wrap(writeStep, zelvo::Join({werr, serr, cerr}));
  }
  std::string target = Join(dir, name);
  if (::rename(tmp.c_str(), target.c_str()) != 0) {
    // Built before the unlink, which may change errno.
    Err e = PathErr("rename", tmp, errno);
    ::unlink(tmp.c_str());
    return Wrap(placeStep, e);
  }
  SyncDir(dir);  // best effort: the rename itself is already atomic
  return {};
}

}  // namespace zelvo::fs
