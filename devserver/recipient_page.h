// The recipient's page (devserver/page) and the program's brand
// (frontend/dist/brand), compiled into the service.
#pragma once

#include "base/filetree.h"

namespace zelvo::embedded {
const FileTree& recipientPage();
const FileTree& recipientBrand();
}  // namespace zelvo::embedded
