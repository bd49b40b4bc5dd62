// The one-time redirect target of an interactive sign-in: a small HTTP/1.1
// reader on 127.0.0.1 (and [::1] when it can) at one free port, answering
// the first redirect that carries the sign-in's state and nothing else.
//
// Any local program can connect to it, so every connection is bounded: the
// header bytes it may send, one time limit for its whole request, and the
// number of connections open at once (a newcomer pushes out the oldest), so
// that slow or idle connections never keep the browser's redirect waiting.
//
// Open, Wait and Close may be called from any thread; the connections are
// served on one thread of the listener's own, which never blocks on a client.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "base/context.h"
#include "base/errors.h"
#include "net/bounded_server.h"

namespace zelvo::auth {

// What the browser brought back: a code, or the error Microsoft named.
struct callback {
  std::string code;
  std::string err;
  ~callback();
};

extern const Err ErrNoPort;  // "auth: geen poort op 127.0.0.1"

// The pages the listener writes.
inline constexpr std::string_view kPageSuccess = "Je bent ingelogd. Je kunt dit tabblad sluiten.";
inline constexpr std::string_view kPageFailure =
    "Het inloggen is niet gelukt. Je kunt dit tabblad sluiten en het in Zelvo opnieuw proberen.";
// The request line and header lines together, up to and including the empty line.
inline constexpr size_t kMaxHeaderBytes = 16384;
// Connections open at once; a browser opens a handful.
inline constexpr size_t kMaxConnections = 64;

// From accepting a connection to the end of its headers, and to write the answer.
using ListenerLimits = net::BoundedLimits;

class listener {
 public:
  // Listens for redirects that carry `state`.
  static Result<std::unique_ptr<listener>> Open(std::string state, ListenerLimits limits = {});
  ~listener() { Close(); }
  listener(const listener&) = delete;
  listener& operator=(const listener&) = delete;

  int Port() const { return port_; }
  // The one result, or nullopt when `ctx` ended first.
  std::optional<callback> Wait(const Context& ctx);
  // Stops serving: connections in the middle of a request or an answer get
  // up to 2 seconds to finish, then every connection is closed. Repeated
  // calls do nothing.
  void Close();

  struct shared;  // what the serving thread and Wait share

 private:
  listener() = default;
  int port_ = 0;
  std::shared_ptr<shared> sh_;
  std::unique_ptr<net::BoundedServer> server_;
};

}  // namespace zelvo::auth
