// The development service as a real process for the queue's tests: started
// on a free loopback port over a private folder, with its fault and
// settings switches, and what it stored read back from that folder.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "api/client.h"
#include "base/files.h"
#include "base/json.h"
#include "harness.h"
#include "net/curl_transport.h"

namespace zelvo::queue::testing {

class DevServer {
 public:
  // Starts zelvo-devserver with `args` added to --data and --addr.
  DevServer(const std::string& dataDir, std::vector<std::string> args) : data_(dataDir) {
    std::string bin = ZELVO_DEVSERVER_BIN;
    std::vector<std::string> all = {bin, "--data", dataDir, "--addr", "127.0.0.1:0", "--quiet"};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return;
    // Its standard error (its warnings) beside its folder, for a failing test.
    int err = ::open((dataDir + ".log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(out[1], 1);
      if (err >= 0) ::dup2(err, 2);
      ::execv(bin.c_str(), argv.data());
      ::_exit(127);
    }
    ::close(out[1]);
    if (err >= 0) ::close(err);
    url_ = readLine(out[0]);
    ::close(out[0]);
  }
  ~DevServer() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);  // its folder goes with the test; nothing to keep
      int st = 0;
      ::waitpid(pid_, &st, 0);
    }
  }
  DevServer(const DevServer&) = delete;
  DevServer& operator=(const DevServer&) = delete;

  // The origin it answers on; empty when it did not start.
  const std::string& URL() const { return url_; }
  const std::string& DataDir() const { return data_; }

  // A service client signed in as alice.
  std::shared_ptr<api::Client> Client() const {
    auto c = api::New(url_, [](const Context&) -> Result<std::string> { return std::string("dev:") + kAlice; });
    return c ? *c : nullptr;
  }

  // POST /_dev/faults with {"seed": 7, "faults": [...]}; the HTTP status.
  int SetFaults(const json::Ordered& faults, int64_t seed = 7) const {
    json::Ordered doc = json::Ordered::object();
    doc["seed"] = seed;
    doc["faults"] = faults;
    return post("/_dev/faults", doc);
  }
  int ClearFaults() const { return SetFaults(json::Ordered::array()); }
  // POST /_dev/settings with some of "mode", "blocksPerPart", "ticketTtlSeconds".
  int SetSettings(const json::Ordered& settings) const { return post("/_dev/settings", settings); }

  // The stored pieces of a file by number, in order, from one listing: a
  // put that a killed client sent may still land while the test looks.
  std::vector<std::pair<int64_t, std::string>> NumberedPieces(const std::string& box, const std::string& file) const {
    std::string dir = data_ + "/boxes/" + box + "/files/" + file;
    std::vector<std::pair<int64_t, std::string>> found;
    std::error_code ec;
    for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
      std::string name = it->path().filename().string();
      if (name.size() < 2 || (name[0] != 'b' && name[0] != 'p')) continue;
      found.emplace_back(std::stoll(name.substr(1)), it->path().string());
    }
    std::sort(found.begin(), found.end());
    for (auto& [n, path] : found) {
      auto data = fs::ReadFile(path);
      path = data ? *data : std::string();
    }
    return found;
  }
  // The stored pieces of a file in order, as the service keeps them.
  std::vector<std::string> Pieces(const std::string& box, const std::string& file) const {
    std::vector<std::string> out;
    for (auto& [n, data] : NumberedPieces(box, file)) out.push_back(std::move(data));
    return out;
  }
  // The piece numbers stored for a file.
  std::vector<int64_t> PieceNumbers(const std::string& box, const std::string& file) const {
    std::string dir = data_ + "/boxes/" + box + "/files/" + file;
    std::vector<int64_t> out;
    std::error_code ec;
    for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
      std::string name = it->path().filename().string();
      if (name.size() >= 2 && (name[0] == 'b' || name[0] == 'p')) out.push_back(std::stoll(name.substr(1)));
    }
    std::sort(out.begin(), out.end());
    return out;
  }

 private:
  static std::string readLine(int fd) {
    std::string line;
    char c;
    for (;;) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 120000) <= 0) return "";  // a bound for a service that never starts
      if (::read(fd, &c, 1) != 1 || c == '\n') return line;
      line += c;
    }
  }

  int post(const std::string& path, const json::Ordered& body) const {
    std::string text = json::Encode(body);
    net::Request req;
    req.method = "POST";
    req.url = url_ + path;
    req.headers.Set("Content-Type", "application/json");
    req.SetBody(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
    auto r = net::DefaultTransport()->RoundTrip(Background(), req);
    return r ? r->status : 0;
  }

  std::string data_;
  std::string url_;
  pid_t pid_ = -1;
};

}  // namespace zelvo::queue::testing
