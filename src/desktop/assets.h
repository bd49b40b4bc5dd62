// The in-process loopback server of the page's files. The web channel is
// open to whatever the window shows, so this server answers only requests
// made to its own address (the Host header), only GET and HEAD, and only
// with files of the tree; every answer, refusals included, carries the
// page's security headers.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "base/errors.h"
#include "base/filetree.h"

namespace httplib {
class Server;
}

namespace zelvo::desktop {

// The headers set on every response.
inline constexpr std::string_view kContentSecurityPolicy =
    "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self'; connect-src 'self'; "
    "base-uri 'none'; form-action 'none'; frame-ancestors 'none'";

class AssetServer {
 public:
  // Listens on 127.0.0.1 on a free port and serves `tree`, plus `extra`
  // (path without leading slash to contents) next to it. "/" is
  // "index.html".
  static Result<std::unique_ptr<AssetServer>> Start(FileTree tree, std::map<std::string, std::string> extra);
  ~AssetServer();

  int Port() const { return port_; }
  // "http://127.0.0.1:PORT", the one origin the window may show.
  std::string Origin() const;
  // Stops listening and waits for the server's thread; safe to call twice.
  void Stop();

 private:
  AssetServer() = default;
  FileTree tree_;
  std::map<std::string, std::string> extra_;
  std::unique_ptr<httplib::Server> srv_;
  std::thread thread_;
  int port_ = 0;
};

// The media type for a file name, by its extension.
std::string_view MediaType(std::string_view path);

}  // namespace zelvo::desktop
