// Runs the real development service as a process on a free loopback port
// and builds engines against it, signed in with an e-mail address.
#pragma once

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine_fixture.h"
#include "support/process.h"

namespace zelvo::engine::testing {

// The service over a private folder, quiet, its warnings on our standard
// error.
class DevServer {
 public:
  // `args` are extra command-line arguments ("--mode", "parts", ...).
  explicit DevServer(std::vector<std::string> args = {}) : svc_(ZELVO_DEVSERVER_BIN, data_.path(), quiet(std::move(args))) {}
  DevServer(const DevServer&) = delete;
  DevServer& operator=(const DevServer&) = delete;

  // Starts the process (again, on the same data and port once it ran).
  bool Start() { return svc_.Start(); }
  void Stop() { svc_.Stop(); }
  // Ends the process at once, as a crash would: nothing is flushed or closed.
  void Kill() { svc_.Kill(); }

  const std::string& Origin() const { return svc_.Origin(); }
  const std::string& DataDir() const { return data_.path(); }

 private:
  static std::vector<std::string> quiet(std::vector<std::string> args) {
    args.insert(args.begin(), "--quiet");
    return args;
  }
  zelvo::testing::TempDir data_;  // before svc_, which is made with its path
  zelvo::testing::DevService svc_;
};

// Options for an engine that talks to `srv` with development allowed.
inline Options devOptions(const std::string& dataDir, const DevServer& srv,
                          std::shared_ptr<secret::Store> secrets = nullptr) {
  Options o = testOptions(dataDir);
  o.DefaultServerURL = srv.Origin();
  o.AllowDev = true;
  if (secrets) o.Secrets = std::move(secrets);
  return o;
}

// An engine on `dataDir`, started and signed in as `email`; null (with a
// test failure recorded) when any step fails.
inline std::shared_ptr<Engine> signedInEngine(const std::string& dataDir, const DevServer& srv,
                                              const std::string& email = "anna@zelvo.test",
                                              std::shared_ptr<secret::Store> secrets = nullptr, Hooks hooks = {}) {
  auto e = mustEngine(devOptions(dataDir, srv, std::move(secrets)), std::move(hooks));
  if (!e) {
    ADD_FAILURE() << "engine not built";
    return nullptr;
  }
  if (Err err = e->Start(Background())) {
    ADD_FAILURE() << "start: " << err.Text();
    return nullptr;
  }
  if (Err err = e->SignInDev(Background(), email)) {
    ADD_FAILURE() << "sign-in: " << err.Text();
    return nullptr;
  }
  return e;
}

}  // namespace zelvo::engine::testing
