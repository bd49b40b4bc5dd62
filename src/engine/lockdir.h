// The single-writer lock of the data directory: an exclusive advisory lock
// on its "lock" file, held by the open descriptor until released (or until
// the process ends).
#pragma once

#include <functional>
#include <string>

#include "base/errors.h"

namespace zelvo::engine {

struct dirLock {
  std::function<void()> release;  // set on success
  bool busy = false;              // another process holds it
  Err err;                        // any other failure
};

dirLock lockDir(const std::string& path);

}  // namespace zelvo::engine
