// A read-only tree of files compiled into the program (the page's files).
// Paths are relative to the tree's root, with "/" between segments and no
// leading slash; folders are listed as entries of their own.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace zelvo {

struct FileTreeEntry {
  std::string_view path;  // "index.html", "js", "js/main.js"
  bool dir = false;
  std::string_view data;  // empty for folders
};

struct FileTree {
  std::vector<FileTreeEntry> entries;  // folders before what they hold

  // The file at `path`, or nullptr (also for folders).
  const FileTreeEntry* File(std::string_view path) const {
    for (const auto& e : entries) {
      if (!e.dir && e.path == path) return &e;
    }
    return nullptr;
  }
};

}  // namespace zelvo
