// The source for a file on the local disk. It remembers the file's device,
// inode, size, modification and change time at opening and treats any
// difference as a change, before each read and when verified.
#pragma once

#include <memory>
#include <string>

#include "base/errors.h"
#include "queue/source.h"

namespace zelvo::queue {

extern const Err ErrNotAbsolute;  // "queue: geen absoluut pad"
extern const Err ErrNotRegular;   // "queue: geen gewoon bestand"

// Opens the regular file at the absolute `path`. A missing file gives the
// open's own error, which stays reachable as fs::ErrNotExist.
Result<std::unique_ptr<Source>> LocalSource(const std::string& path);

}  // namespace zelvo::queue
