#include "queue/local_source.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

#include "base/files.h"
#include "queue/mediatype.h"

namespace zelvo::queue {

const Err ErrNotAbsolute = Err::New("queue: geen absoluut pad");
const Err ErrNotRegular = Err::New("queue: geen gewoon bestand");

namespace {

bool sameTime(const timespec& a, const timespec& b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; }

// What opening saw; any later difference means the file changed. The
// modification time alone can be put back by anyone who may write the file
// (`touch -d`); the change time cannot, and every write, truncation or
// time change moves it. Device and inode tell a file renamed into place.
struct fileStatus {
  dev_t dev = 0;
  ino_t ino = 0;
  int64_t size = 0;
  timespec mtime{};
  timespec ctime{};
  bool regular = false;

  static fileStatus of(const struct stat& st) {
    return {st.st_dev, st.st_ino, static_cast<int64_t>(st.st_size), st.st_mtim, st.st_ctim, S_ISREG(st.st_mode)};
  }
  bool same(const fileStatus& o) const {
    return dev == o.dev && ino == o.ino && size == o.size && sameTime(mtime, o.mtime) && sameTime(ctime, o.ctime) &&
           regular == o.regular;
  }
};

class localSource final : public Source {
 public:
  localSource(std::string path, fs::File f, SourceInfo info, fileStatus st)
      : path_(std::move(path)), file_(std::move(f)), info_(std::move(info)), status_(st) {}

  SourceInfo Info() override { return info_; }

  // Reads only at explicit offsets and changes nothing, so it is safe from
  // several threads at once. The open file's status is checked before every
  // read, so bytes written after the upload began never join bytes read
  // before; Verify, just before completion, covers writes after the last
  // read. One fstat costs far less than the read it guards.
  Err ReadAt(const Context& ctx, std::span<uint8_t> buf, int64_t offset) override {
    if (Err e = ctx.Error()) return e;
    const int64_t n = static_cast<int64_t>(buf.size());
    if (offset < 0 || offset > status_.size || n > status_.size - offset) return ErrSourceChanged;
    struct stat st;
    if (::fstat(file_.fd(), &st) != 0) return fs::PathErr("stat", path_, errno);
    if (!fileStatus::of(st).same(status_)) return ErrSourceChanged;
    auto got = file_.ReadAt(buf, offset);
    if (!got) return got.error();
    if (*got < buf.size()) return ErrSourceChanged;  // the file shrank
    return {};
  }

  Err Verify(const Context& ctx) override {
    if (Err e = ctx.Error()) return e;
    // By name, not through the open file: a file deleted or moved away
    // must read as gone.
    struct stat st;
    if (::stat(path_.c_str(), &st) != 0) return fs::PathErr("stat", path_, errno);
    fileStatus now = fileStatus::of(st);
    if (!now.regular || !now.same(status_)) return ErrSourceChanged;
    return {};
  }

  Err Close() override { return file_.Close(); }

 private:
  const std::string path_;
  fs::File file_;
  const SourceInfo info_;
  const fileStatus status_;
};

}  // namespace

Result<std::unique_ptr<Source>> LocalSource(const std::string& path) {
  if (path.empty() || path.front() != '/') return Fail(ErrNotAbsolute);
  // Non-blocking, so a named pipe is refused below instead of hanging the
  // open until a writer comes; on a regular file the flag changes nothing.
  auto f = fs::File::Open(path, O_RDONLY | O_NONBLOCK);
  if (!f) return Fail(f.error());
  struct stat st;
  if (::fstat(f->fd(), &st) != 0) {
    Err e = fs::PathErr("stat", path, errno);
    return Fail(Join({e, f->Close()}));
  }
  fileStatus status = fileStatus::of(st);
  if (!status.regular) return Fail(Join({ErrNotRegular, f->Close()}));

  SourceInfo info;
  info.Name = path.substr(path.find_last_of('/') + 1);
  info.Size = status.size;
  info.Type = MediaTypeOf(path);
  info.Modified = Time::FromUnix(st.st_mtim.tv_sec, static_cast<int32_t>(st.st_mtim.tv_nsec));
  info.Origin = core::FileSource::Local;
  info.Identity = FileIdentity{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino),
                               Time::FromUnix(st.st_ctim.tv_sec, static_cast<int32_t>(st.st_ctim.tv_nsec)).UnixNano()};
  return std::unique_ptr<Source>(new localSource(path, std::move(*f), std::move(info), status));
}

}  // namespace zelvo::queue
