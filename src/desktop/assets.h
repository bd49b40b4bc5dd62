// The in-process loopback server of the page's files. The web channel is
// open to whatever the window shows, so this server answers only requests
// made to its own address (the Host header), only GET and HEAD, and only
// with files of the tree; every answer, refusals included, carries the
// page's security headers.
//
// Its port is visible to every local user, so it runs on the bounded
// server (net/bounded_server.h), as the sign-in listener does: the bytes of
// its request head, one time limit for its whole request and one for its
// answer, and the number of connections open at once (a newcomer pushes out
// the oldest that has not been answered). Running out of descriptors pauses
// accepting; Stop closes every connection at once, so quitting never waits
// on a client.
//
// Start and Stop may be called from any thread; the connections are served
// on one thread of the server's own, which never blocks on a client.
#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "base/errors.h"
#include "base/filetree.h"
#include "net/bounded_server.h"

namespace zelvo::desktop {

// The headers set on every response.
inline constexpr std::string_view kContentSecurityPolicy =
    "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self'; connect-src 'self'; "
    "base-uri 'none'; form-action 'none'; frame-ancestors 'none'";

// The request line and header lines together, up to and including the
// empty line; a longer head is answered 431 and never kept.
inline constexpr size_t kMaxAssetHeadBytes = 16384;
// Connections open at once; the window opens a handful.
inline constexpr size_t kMaxAssetConnections = 64;

// From accepting a connection to the end of its head, and to write the answer.
using AssetLimits = net::BoundedLimits;

class AssetServer {
 public:
  // Listens on 127.0.0.1 on a free port and serves `tree`, plus `extra`
  // (path without leading slash to contents) next to it. "/" is
  // "index.html".
  static Result<std::unique_ptr<AssetServer>> Start(FileTree tree, std::map<std::string, std::string> extra,
                                                    AssetLimits limits = {});
  ~AssetServer();
  AssetServer(const AssetServer&) = delete;
  AssetServer& operator=(const AssetServer&) = delete;

  int Port() const { return port_; }
  // "http://127.0.0.1:PORT", the one origin the window may show.
  std::string Origin() const;
  // Stops listening, closes every connection, answered or not, and waits
  // for the server's thread; safe to call twice.
  void Stop();

 private:
  AssetServer() = default;
  std::unique_ptr<net::BoundedServer> server_;
  int port_ = 0;
};

// The media type for a file name, by its extension.
std::string_view MediaType(std::string_view path);

}  // namespace zelvo::desktop
