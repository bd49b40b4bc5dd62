// The development service as a real process for the queue's tests: started
// on a free loopback port over a private folder, with its fault and
// settings switches, and what it stored read back from that folder.
#pragma once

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
#include "support/process.h"

namespace zelvo::queue::testing {

class DevServer {
 public:
  // Starts zelvo-devserver with `args` added to --data and --addr; its
  // standard error (its warnings) beside its folder, for a failing test.
  DevServer(const std::string& dataDir, std::vector<std::string> args)
      : svc_(ZELVO_DEVSERVER_BIN, dataDir, quiet(std::move(args)), dataDir + ".log") {
    svc_.Start();
  }
  // Its folder goes with the test; nothing to keep, so no orderly stop.
  ~DevServer() { svc_.Kill(); }
  DevServer(const DevServer&) = delete;
  DevServer& operator=(const DevServer&) = delete;

  // The origin it answers on; empty when it did not start.
  const std::string& URL() const { return svc_.Origin(); }
  const std::string& DataDir() const { return svc_.DataDir(); }

  // A service client signed in as alice.
  std::shared_ptr<api::Client> Client() const {
    auto c = api::New(svc_.Origin(), [](const Context&) -> Result<std::string> { return std::string("dev:") + kAlice; });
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
    std::string dir = svc_.DataDir() + "/boxes/" + box + "/files/" + file;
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
    std::string dir = svc_.DataDir() + "/boxes/" + box + "/files/" + file;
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
  int post(const std::string& path, const json::Ordered& body) const {
    std::string text = json::Encode(body);
    net::Request req;
    req.method = "POST";
    req.url = svc_.Origin() + path;
    req.headers.Set("Content-Type", "application/json");
    req.SetBody(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
    auto r = net::DefaultTransport()->RoundTrip(Background(), req);
    return r ? r->status : 0;
  }

  static std::vector<std::string> quiet(std::vector<std::string> args) {
    args.insert(args.begin(), "--quiet");
    return args;
  }
  zelvo::testing::DevService svc_;
};

}  // namespace zelvo::queue::testing
