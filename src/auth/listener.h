// The one-time redirect target of an interactive sign-in: HTTP servers on
// 127.0.0.1 (and [::1] when it can) at one free port, answering the first
// redirect that carries the sign-in's state and nothing else.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/errors.h"

namespace httplib {
class Server;
}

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
inline constexpr size_t kMaxHeaderBytes = 16384;

class listener {
 public:
  // Listens for redirects that carry `state`.
  static Result<std::unique_ptr<listener>> Open(std::string state);
  ~listener() { Close(); }
  listener(const listener&) = delete;
  listener& operator=(const listener&) = delete;

  int Port() const { return port_; }
  // The one result, or nullopt when `ctx` ended first.
  std::optional<callback> Wait(const Context& ctx);
  // Stops serving: gracefully within 2 seconds, else the servers are left
  // to end on their own read limits. Repeated calls do nothing.
  void Close();

  struct shared;  // what the servers' handler sees
  struct served;  // one bound address with its serving thread

 private:
  listener() = default;
  int port_ = 0;
  std::shared_ptr<shared> sh_;
  std::vector<std::shared_ptr<served>> servers_;
};

}  // namespace zelvo::auth
