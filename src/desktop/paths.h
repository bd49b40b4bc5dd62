// Small path helpers shared by the desktop's own files (the autostart entry,
// the file managers' actions).
#pragma once

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include "base/errors.h"
#include "base/files.h"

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

// An XDG base folder: `var` when it holds an absolute path, else
// `underHome` in $HOME; "" when neither is set.
inline std::string XdgHome(const char* var, const char* underHome) {
  std::string xdg = EnvOrEmpty(var);
  if (!xdg.empty() && xdg.front() == '/') return xdg;
  std::string home = EnvOrEmpty("HOME");
  return home.empty() ? std::string() : fs::Join(home, underHome);
}

// Removes the file at `path`; one that is not there is no error.
inline Err RemoveIfPresent(const std::string& path) {
  if (::unlink(path.c_str()) == 0 || errno == ENOENT) return Err();
  return fs::PathErr("verwijderen", path, errno);
}

}  // namespace zelvo::desktop
