// The Azure Blob emulator for tests: Azurite from the pinned npm folder
// tests/azurite (scripts/deps.sh installs it), started on a free loopback
// port over a folder of its own with an account and a random key of this
// test, strict (no --loose), and stopped when the object goes. Its blobs
// and block lists are read with Shared Key requests signed here, not with
// the development service's code.
#pragma once

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <fstream>
#include <future>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>

#include "support/tempdir.h"

extern char** environ;

namespace zelvo::testing {

class Azurite {
 public:
  static constexpr const char* kAccount = "zelvotest";

  Azurite() = default;
  ~Azurite() { Stop(); }
  Azurite(const Azurite&) = delete;
  Azurite& operator=(const Azurite&) = delete;

  // Starts the emulator; on failure says why.
  bool Start(std::string* why) {
    const std::string bin = ZELVO_AZURITE_BIN;
    if (::access(bin.c_str(), X_OK) != 0) {
      *why = bin + " is missing: scripts/deps.sh installs the pinned Azurite (npm ci in tests/azurite)";
      return false;
    }
    unsigned char raw[32];
    std::ifstream("/dev/urandom", std::ios::binary).read(reinterpret_cast<char*>(raw), sizeof raw);
    key_.assign(reinterpret_cast<char*>(raw), sizeof raw);
    unsigned char b64[64];
    int n = EVP_EncodeBlock(b64, raw, sizeof raw);
    keyText_.assign(reinterpret_cast<char*>(b64), n);
    keyFile_ = dir_.path() + "/account.key";
    {
      std::ofstream(keyFile_) << keyText_ << "\n";
    }
    ::chmod(keyFile_.c_str(), 0600);
    ::mkdir((dir_.path() + "/store").c_str(), 0700);

    std::vector<std::string> argv = {bin,         "--blobHost", "127.0.0.1",          "--blobPort", "0",
                                     "--location", dir_.path() + "/store", "--disableTelemetry"};
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
      if (std::string_view(*e).starts_with("AZURITE_ACCOUNTS=")) continue;
      env.emplace_back(*e);
    }
    env.push_back(std::string("AZURITE_ACCOUNTS=") + kAccount + ":" + keyText_);
    std::vector<char*> cargv, cenv;
    for (auto& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    for (auto& e : env) cenv.push_back(e.data());
    cenv.push_back(nullptr);
    int out[2];
    if (::pipe(out) != 0) {
      *why = "pipe";
      return false;
    }
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_addclose(&fa, out[0]);
    int rc = posix_spawn(&pid_, cargv[0], &fa, nullptr, cargv.data(), cenv.data());
    posix_spawn_file_actions_destroy(&fa);
    ::close(out[1]);
    if (rc != 0) {
      ::close(out[0]);
      *why = "cannot start " + bin;
      return false;
    }
    // The emulator's output is read until it ends, so that it never blocks
    // on a full pipe; the line with the address it listens on starts the test.
    std::promise<std::string> ready;
    auto got = ready.get_future();
    reader_ = std::thread([fd = out[0], ready = std::move(ready)]() mutable {
      std::string line, seen;
      bool told = false;
      char c;
      while (::read(fd, &c, 1) == 1) {
        if (c != '\n') {
          line += c;
          continue;
        }
        seen += line + "\n";
        auto at = line.find("listens on http://127.0.0.1:");
        if (!told && at != std::string::npos) {
          ready.set_value(line.substr(line.rfind(':') + 1));
          told = true;
        }
        line.clear();
      }
      ::close(fd);
      if (!told) ready.set_value("!" + seen);
    });
    std::string port = got.get();
    if (port.empty() || port[0] == '!') {
      *why = "Azurite stopped before it listened:\n" + port.substr(1);
      return false;
    }
    port_ = std::stoi(port);
    return true;
  }

  void Stop() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int status;
      ::waitpid(pid_, &status, 0);
      pid_ = -1;
    }
    if (reader_.joinable()) reader_.join();
  }

  std::string Origin() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::string Endpoint() const { return Origin() + "/" + kAccount; }
  const std::string& KeyFile() const { return keyFile_; }

  // The development service's arguments for this emulator and `container`.
  std::vector<std::string> DevServerArgs(const std::string& container = "zelvo") const {
    return {"--storage",         "azure",  "--azure-account",  kAccount,  "--azure-key-file",
            keyFile_,            "--azure-container", container, "--azure-endpoint", Endpoint()};
  }

  struct Answer {
    int status = 0;
    std::string body;
  };
  // One Shared Key request for `path` ("/container/blob") with `query`
  // (names and values as they are, none needing escapes).
  Answer Request(const std::string& method, const std::string& path,
                 const std::map<std::string, std::string>& query = {}) const {
    char date[64];
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    gmtime_r(&now, &tm);
    std::strftime(date, sizeof date, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    std::string full = std::string("/") + kAccount + path;
    std::string q, canonQuery;
    for (const auto& [k, v] : query) {
      q += (q.empty() ? "?" : "&") + k + "=" + v;
      canonQuery += "\n" + k + ":" + v;
    }
    std::string toSign = method + "\n\n\n\n\n\n\n\n\n\n\n\n" + "x-ms-date:" + date + "\nx-ms-version:2021-12-02\n/" +
                         kAccount + full + canonQuery;
    unsigned char mac[32];
    unsigned len = sizeof mac;
    HMAC(EVP_sha256(), key_.data(), static_cast<int>(key_.size()), reinterpret_cast<const unsigned char*>(toSign.data()),
         toSign.size(), mac, &len);
    unsigned char sig[64];
    int n = EVP_EncodeBlock(sig, mac, static_cast<int>(len));
    httplib::Headers h = {{"x-ms-date", date},
                          {"x-ms-version", "2021-12-02"},
                          {"Authorization", std::string("SharedKey ") + kAccount + ":" +
                                                std::string(reinterpret_cast<char*>(sig), n)}};
    httplib::Client c(Origin());
    c.set_read_timeout(120, 0);
    httplib::Result r = method == "DELETE" ? c.Delete(full + q, h) : c.Get(full + q, h);
    if (!r) return {};
    return {r->status, r->body};
  }

  // The whole blob, or nothing when it does not exist.
  std::optional<std::string> Blob(const std::string& container, const std::string& name) const {
    Answer a = Request("GET", "/" + container + "/" + name);
    if (a.status != 200) return std::nullopt;
    return a.body;
  }

  // The block ids (base64) of a blob's list: "committed" or "uncommitted".
  std::vector<std::string> Blocks(const std::string& container, const std::string& name,
                                  const std::string& which) const {
    Answer a = Request("GET", "/" + container + "/" + name, {{"blocklisttype", which}, {"comp", "blocklist"}});
    std::vector<std::string> out;
    if (a.status != 200) return out;
    std::string section = which == "committed" ? "CommittedBlocks" : "UncommittedBlocks";
    size_t start = a.body.find("<" + section + ">"), end = a.body.find("</" + section + ">");
    if (start == std::string::npos || end == std::string::npos) return out;
    for (size_t at = a.body.find("<Name>", start); at != std::string::npos && at < end;
         at = a.body.find("<Name>", at + 1)) {
      size_t close = a.body.find("</Name>", at);
      out.push_back(a.body.substr(at + 6, close - at - 6));
    }
    return out;
  }

 private:
  TempDir dir_;
  std::string key_, keyText_, keyFile_;
  pid_t pid_ = -1;
  int port_ = 0;
  std::thread reader_;
};

}  // namespace zelvo::testing
