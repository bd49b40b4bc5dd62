// Runs the real development service as a process on a free loopback port
// and builds engines against it, signed in with an e-mail address.
#pragma once

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine_fixture.h"

extern char** environ;

namespace zelvo::engine::testing {

class DevServer {
 public:
  // `args` are extra command-line arguments ("--mode", "parts", ...).
  explicit DevServer(std::vector<std::string> args = {}) : args_(std::move(args)) {}
  ~DevServer() { Stop(); }
  DevServer(const DevServer&) = delete;
  DevServer& operator=(const DevServer&) = delete;

  // Starts the process (again, on the same data and port once it ran).
  bool Start() {
    std::vector<std::string> argv = {ZELVO_DEVSERVER_BIN, "--data", data_.path(), "--quiet", "--addr",
                                     port_ ? "127.0.0.1:" + std::to_string(port_) : "127.0.0.1:0"};
    argv.insert(argv.end(), args_.begin(), args_.end());
    std::vector<char*> cargv;
    for (auto& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    int out[2];
    if (::pipe(out) != 0) return false;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_addclose(&fa, out[0]);
    int rc = posix_spawn(&pid_, cargv[0], &fa, nullptr, cargv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    ::close(out[1]);
    if (rc != 0) {
      ::close(out[0]);
      return false;
    }
    std::string line;
    char c;
    while (::read(out[0], &c, 1) == 1 && c != '\n') line += c;
    ::close(out[0]);
    if (line.rfind("http://127.0.0.1:", 0) != 0) return false;
    origin_ = line;
    port_ = std::stoi(line.substr(line.rfind(':') + 1));
    return true;
  }

  void Stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    int status;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
  }

  // Ends the process at once, as a crash would: nothing is flushed or closed.
  void Kill() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    int status;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
  }

  const std::string& Origin() const { return origin_; }
  const std::string& DataDir() const { return data_.path(); }

 private:
  std::vector<std::string> args_;
  zelvo::testing::TempDir data_;
  pid_t pid_ = -1;
  int port_ = 0;
  std::string origin_;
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
