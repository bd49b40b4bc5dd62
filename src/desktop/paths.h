// Small path helpers shared by the desktop's own files (the autostart entry,
// the file managers' actions).
#pragma once

#include <cstdlib>
#include <string>

namespace zelvo::desktop {

// The value of an environment variable, or "" when it is not set.
inline std::string EnvOrEmpty(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

// The folder part of a path: "." for a bare name.
inline std::string FolderOf(const std::string& path) {
  auto slash = path.rfind('/');
  return slash == std::string::npos ? std::string(".") : path.substr(0, slash);
}

}  // namespace zelvo::desktop
