// The log file writer: appends to "zelvo.log" and, before a write that
// would take the file past 1 MiB, shifts the older files up
// ("zelvo.log.1" is the most recent, at most five files in all).
#pragma once

#include <memory>
#include <string>

#include "base/errors.h"
#include "base/files.h"
#include "base/log.h"
#include "base/sync.h"

namespace zelvo::engine {

class rotating : public log::Writer {
 public:
  static constexpr int64_t kMaxSize = 1 << 20;

  explicit rotating(std::string dir) : dir_(std::move(dir)) {}
  // Opens the current file; the size counts from what is already there.
  Err open();
  Result<size_t> Write(std::string_view data) override;
  Err Close();

  std::string path(int n) const;

 private:
  Err openLocked() REQUIRES(mu_);
  Err rotateLocked() REQUIRES(mu_);

  Mutex mu_;
  std::string dir_;
  fs::File f_ GUARDED_BY(mu_);  // closed when none
  int64_t size_ GUARDED_BY(mu_) = 0;
};

// The JSON-lines logger over a rotating writer in `dataDir`/logs, with the
// function that closes it.
struct FileLogger {
  log::Logger logger;
  std::function<Err()> close;
};
Result<FileLogger> NewFileLogger(const std::string& dataDir);

}  // namespace zelvo::engine
