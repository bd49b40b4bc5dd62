#include "engine/rotating.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>

namespace zelvo::engine {

std::string rotating::path(int n) const {
  if (n == 0) return fs::Join(dir_, "zelvo.log");
  return fs::Join(dir_, "zelvo.log." + std::to_string(n));
}

Err rotating::open() {
  MutexLock lk(mu_);
  return openLocked();
}

Err rotating::openLocked() {
  // Only the folder's own file: a FIFO there would block the start, a link
  // would append the log to whatever it names.
  auto f = fs::OpenRegular(path(0), O_WRONLY | O_APPEND | O_CREAT, 0600);
  if (!f) return f.error();
  auto sz = f->Size();
  if (!sz) return sz.error();  // `f` closes on return
  f_ = std::move(*f);
  size_ = *sz;
  return {};
}

Err rotating::rotateLocked() {
  if (Err e = f_.Close()) return e;
  ::unlink(path(4).c_str());
  for (int n = 3; n >= 0; --n) ::rename(path(n).c_str(), path(n + 1).c_str());  // missing files are normal
  return openLocked();
}

Result<size_t> rotating::Write(std::string_view data) {
  MutexLock lk(mu_);
  if (!f_.isOpen()) return Fail(fs::ErrClosed);
  if (size_ > 0 && size_ + static_cast<int64_t>(data.size()) > kMaxSize) {
    if (Err e = rotateLocked()) return Fail(e);
  }
  Err e = f_.WriteAll(data);
  if (e) return Fail(e);  // WriteAll either writes everything or reports why
  size_ += static_cast<int64_t>(data.size());
  return data.size();
}

Err rotating::Close() {
  MutexLock lk(mu_);
  if (!f_.isOpen()) return {};
  return f_.Close();
}

Result<FileLogger> NewFileLogger(const std::string& dataDir) {
  std::string dir = fs::Join(dataDir, "logs");
  if (Err e = fs::MkdirAll(dir, 0700)) return Fail(Wrap("map voor het logboek maken", e));
  auto w = std::make_shared<rotating>(dir);
  if (Err e = w->open()) return Fail(Wrap("logboek openen", e));
  return FileLogger{log::Logger::JSON(w, log::Level::Info), [w] { return w->Close(); }};
}

}  // namespace zelvo::engine
