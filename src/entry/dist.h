// The page's files compiled into the program, and the check that they are
// a page at all.
#pragma once

#include "base/errors.h"
#include "base/filetree.h"

namespace zelvo::embedded {
// The files of frontend/dist as they were when the program was built;
// defined by the embedding step of the build (the program links exactly one).
const FileTree& pageFiles();
}  // namespace zelvo::embedded

namespace zelvo::frontend {

// The tree, or an error beginning "frontend: niet gebouwd" when a file the
// page cannot do without is missing.
Result<FileTree> Check(const FileTree& tree);

// Check of the embedded files.
inline Result<FileTree> Dist() { return Check(embedded::pageFiles()); }

}  // namespace zelvo::frontend
