// zelvo-devserver: the service side of the REST protocol the client speaks,
// in the sign-in mode "dev" or "entra", with its storage endpoints and
// switchable faults. A development tool: it listens on loopback only.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/errors.h"
#include "base/json.h"
#include "base/log.h"
#include "base/time.h"
#include "devserver/entra.h"
#include "devserver/store.h"

namespace zelvo::devserver {

// The tenant every development account belongs to.
inline constexpr std::string_view kDevTenant = "00000000-0000-4000-8000-00000000de00";

struct Options {
  std::string dataDir;
  std::string host = "127.0.0.1";  // must be a loopback address
  int port = 0;                    // 0 picks a free port
  // "dev": the bearer is "dev:" and an e-mail address. "entra": only
  // access tokens signed with entra.tokenKey (entra.h) are taken.
  std::string authMode = "dev";
  EntraSettings entra;  // "entra" mode only; the key is wiped once the service has it
  UploadSettings upload;
  StorageSettings storage;  // where the pieces go: the disk store in dataDir by default
  Limits limits;
  json::Value faults;  // a fault document as POST /_dev/faults takes it; null for none
  std::function<Time()> clock;  // the service's clock; the system clock when empty
  log::Logger logger;           // one line per request, and the service's warnings
  bool sync = true;             // see StoreOptions::sync
};

// Refuses every host that is not loopback: 127.0.0.0/8, ::1 and
// "localhost" (which becomes 127.0.0.1). Gives the address to bind.
Result<std::string> LoopbackHost(std::string_view host);

class Server {
 public:
  // Opens the store, binds and serves on a thread of its own.
  static Result<std::unique_ptr<Server>> Start(Options o);
  ~Server();  // stops
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // The origin the service answers on, e.g. "http://127.0.0.1:41234".
  const std::string& URL() const;
  int Port() const;
  // Stops listening and waits for the requests in progress.
  void Stop();

  struct Impl;

 private:
  explicit Server(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace zelvo::devserver
