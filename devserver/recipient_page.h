// The recipient's page (devserver/page), compiled into the service.
#pragma once

#include "base/filetree.h"

namespace zelvo::embedded {
const FileTree& recipientPage();
}  // namespace zelvo::embedded
