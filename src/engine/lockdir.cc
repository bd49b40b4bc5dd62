#include "engine/lockdir.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "base/files.h"

namespace zelvo::engine {

dirLock lockDir(const std::string& path) {
  dirLock out;
  // Not through a link: creating the file would create the link's target.
  auto f = fs::OpenRegular(path, O_RDWR | O_CREAT, 0600);
  if (!f) {
    out.err = Wrap("vergrendeling openen", f.error());
    return out;
  }
  // flock locks belong to the open file description, so a second open in
  // this same process is refused too, like another process would be.
  if (::flock(f->fd(), LOCK_EX | LOCK_NB) != 0) {
    int e = errno;
    if (e == EWOULDBLOCK) {
      out.busy = true;
      return out;  // the file closes as `f` goes
    }
    Err lockErr = fs::PathErr("flock", path, e);
    out.err = Wrap("gegevensmap vergrendelen", Join({lockErr, f->Close()}));
    return out;
  }
  auto held = std::make_shared<fs::File>(std::move(*f));
  out.release = [held] { held->Close(); };
  return out;
}

}  // namespace zelvo::engine
