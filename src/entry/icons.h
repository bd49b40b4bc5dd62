// The program's icons, compiled in: "zelvo-256.png" (the application),
// "tray-64.png" (the tray) and "tray-template-44.png" (a monochrome tray
// image for trays that tint their icons).
#pragma once

#include "base/filetree.h"

namespace zelvo::embedded {
const FileTree& iconFiles();
}  // namespace zelvo::embedded
