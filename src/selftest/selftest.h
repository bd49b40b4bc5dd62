// The self-test behind "--selftest": without opening a window, checks that
// this build can work on this computer (the page is inside, the system's
// secret store works, the engine starts and locks its data directory, the
// platform has what the program needs) and prints a short Dutch report.
#pragma once

#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/errors.h"
#include "base/filetree.h"
#include "secret/store.h"

namespace zelvo::selftest {

struct Check {
  std::string Name;
  bool OK = false;
  std::string Detail;  // the summary, or the error's text
};

using TreeFunc = std::function<Result<FileTree>()>;
using StoreFunc = std::function<Result<std::shared_ptr<secret::Store>>()>;
using PlatformFunc = std::function<Err()>;

// The four checks, always all of them and in this order: "frontend",
// "sleutelopslag", "kern", "systeem". Any function may be absent. The
// checks share one 30-second deadline below `ctx`.
std::vector<Check> Run(const Context& ctx, const std::string& version, const TreeFunc& dist,
                       const StoreFunc& newStore, const PlatformFunc& platform);

// Writes the report; true when every check passed.
bool Report(std::ostream& out, const std::string& version, const std::vector<Check>& checks);

}  // namespace zelvo::selftest
