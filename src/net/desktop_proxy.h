// The desktop's own proxy settings, for a transport whose environment names
// no proxy: desktop sessions keep them in their settings (GNOME's, KDE's,
// a PAC file) rather than in environment variables. libproxy reads them
// through the plugins the desktop installed; without libproxy in the build
// every answer is "no proxy".
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace zelvo::net {

// Safe from any thread. Answers are kept for a minute per origin, so that
// a PAC file or a settings helper is asked once per origin, not per request.
class DesktopProxy {
 public:
  DesktopProxy();
  ~DesktopProxy();
  DesktopProxy(const DesktopProxy&) = delete;
  DesktopProxy& operator=(const DesktopProxy&) = delete;

  // The proxy for `url` in libcurl's form ("http://host:port",
  // "socks5://host:port"), or empty for none. Loopback addresses never
  // have one and are not asked about.
  std::string For(const std::string& url);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace zelvo::net
