// Uploading 1 GiB as 4 MiB blocks to the development service with 3
// uploaders at once through the transport, against 3 curl command-line
// processes sending the same blocks to the same server, in one run and
// alternating which goes first. Prints both throughputs (medians over the
// rounds) and their ratio, transport / curl. It measures: whatever the
// ratio, it exits 0; only a run that could not measure fails.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "api/client.h"
#include "api/wire.h"
#include "base/random.h"
#include "base/time.h"
#include "net/curl_transport.h"
#include "net/testing/server.h"
#include "net/url.h"
#include "support/process.h"

extern char** environ;

namespace zelvo::net {
namespace {

using namespace std::chrono_literals;

// A sealed 4 MiB chunk: its plaintext and the 16-byte tag.
constexpr size_t kBlock = 4 * 1024 * 1024 + 16;
constexpr int kUploaders = 3;
constexpr double kMiB = 1024.0 * 1024.0;

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

std::string loadAverage() {
  std::ifstream f("/proc/loadavg");
  std::string a, b, c;
  f >> a >> b >> c;
  return a + " " + b + " " + c;
}

// Where one pass of blocks goes.
class Target {
 public:
  virtual ~Target() = default;
  virtual std::string Describe() const = 0;
  // The URL of every block of a fresh pass.
  virtual Result<std::vector<std::string>> Begin(int blocks) = 0;
  // Checks that the pass arrived whole, and frees what it stored.
  virtual Err End() = 0;
};

// The development service as its own process: each pass is a new box with
// one file of `blocks` chunks, completed afterwards (the service reads every
// block back and checks its sum) and then deleted.
class DevService final : public Target {
 public:
  Err Start(const std::string& dir) {
    std::string log = dir + "/devserver.log";
    svc_ = std::make_unique<zelvo::testing::DevService>(ZELVO_DEVSERVER_BIN, dir + "/data",
                                                        std::vector<std::string>{"--mode", "blocks", "--quiet"}, log);
    if (!svc_->Start(30s)) return Err::New("zelvo-devserver did not start; see " + log);
    origin_ = svc_->Origin();
    auto client = api::New(
        origin_, [](const Context&) -> Result<std::string> { return std::string("dev:bench@zelvo.test"); },
        NewCurlTransport(), "Zelvo-Desktop/bench");
    if (!client) return client.error();
    client_ = *client;
    return {};
  }

  std::string Describe() const override { return "the development service at " + origin_; }

  Result<std::vector<std::string>> Begin(int blocks) override {
    auto box = NewUUID();
    auto file = NewUUID();
    if (!box) return Fail(box.error());
    if (!file) return Fail(file.error());
    auto b = client_->CreateBox(Background(), *box, "ontvanger@example.nl", Time::Now().Add(24h));
    if (!b) return Fail(Wrap("box", b.error()));
    auto t = client_->RegisterFile(Background(), *box, *file, blocks, static_cast<int64_t>(blocks) * kBlock);
    if (!t) return Fail(Wrap("bestand", t.error()));
    const std::string& tmpl = t->URLTemplate;
    size_t at = tmpl.find("{blockId}");
    if (at == std::string::npos) return Fail(Err::New("no block URL template: " + tmpl));
    box_ = *box;
    file_ = *file;
    std::vector<std::string> urls;
    for (int i = 0; i < blocks; ++i) {
      urls.push_back(tmpl.substr(0, at) + Escape(api::BlockID(i)) + tmpl.substr(at + 9));
    }
    return urls;
  }

  Err End() override {
    Err e = client_->CompleteFile(Background(), box_, file_);
    Err d = client_->DeleteBox(Background(), box_);
    if (e) return Wrap("voltooien", e);
    return d ? Wrap("box verwijderen", d) : Err{};
  }

 private:
  std::unique_ptr<zelvo::testing::DevService> svc_;  // stopped (SIGTERM) with the target
  std::string origin_;
  std::shared_ptr<api::Client> client_;
  std::string box_, file_;
};

// A loopback server that counts what it receives and keeps none of it:
// the transport against curl without the service's own work per block.
class Sink final : public Target {
 public:
  Err Start() {
    srv_.Http().Put("/blob", [this](const httplib::Request&, httplib::Response& w,
                                    const httplib::ContentReader& read) {
      read([this](const char*, size_t n) {
        received_ += n;
        return true;
      });
      w.status = 201;
    });
    return srv_.Start() ? Err{} : Err::New("the sink cannot listen");
  }

  std::string Describe() const override { return "a counting sink at " + srv_.Origin(); }

  Result<std::vector<std::string>> Begin(int blocks) override {
    received_ = 0;
    expected_ = static_cast<uint64_t>(blocks) * kBlock;
    std::vector<std::string> urls;
    for (int i = 0; i < blocks; ++i) urls.push_back(srv_.Origin() + "/blob?i=" + std::to_string(i));
    return urls;
  }

  Err End() override {
    if (received_ == expected_) return {};
    return Err::New("the sink received " + std::to_string(received_.load()) + " bytes, not " +
                    std::to_string(expected_));
  }

 private:
  TestServer srv_;
  std::atomic<uint64_t> received_{0};
  uint64_t expected_ = 0;
};

// Seconds for the uploads through one fresh transport shared by the
// uploaders; uploader u sends blocks u, u + 3, ... one after the other.
Result<double> viaTransport(const std::vector<std::string>& urls, std::span<const uint8_t> block) {
  std::mutex mu;
  std::string failure;  // guarded by mu
  auto start = Clock::now();
  auto tp = NewCurlTransport();
  {
    std::vector<std::jthread> uploaders;
    for (int u = 0; u < kUploaders; ++u) {
      uploaders.emplace_back([&, u] {
        for (size_t i = static_cast<size_t>(u); i < urls.size(); i += kUploaders) {
          Request req;
          req.method = "PUT";
          req.url = urls[i];
          req.headers.Set("Content-Type", "application/octet-stream");
          req.SetBody(block);
          auto r = tp->RoundTrip(Background(), req);
          if (!r || r->status / 100 != 2) {
            std::lock_guard lk(mu);
            failure = r ? "status " + std::to_string(r->status) + ": " + std::string(r->Text()) : r.error().Text();
            return;
          }
        }
      });
    }
  }
  double took = seconds(Clock::now() - start);
  if (!failure.empty()) return Fail(Err::New("transport upload failed: " + failure));
  return took;
}

// Seconds for the same uploads by curl processes, each sending its share in
// one invocation so that it keeps its connection, as the uploaders do.
Result<double> viaCurl(const std::vector<std::string>& urls, const std::string& dir) {
  std::vector<std::string> configs;
  for (int u = 0; u < kUploaders; ++u) {
    std::string cfg = dir + "/curl" + std::to_string(u) + ".cfg";  // holds upload credentials: private folder
    std::ofstream f(cfg);
    f << "silent\nshow-error\nfail\nheader = \"Expect:\"\nheader = \"Content-Type: application/octet-stream\"\n";
    for (size_t i = static_cast<size_t>(u); i < urls.size(); i += kUploaders) {
      f << "url = \"" << urls[i] << "\"\nupload-file = \"" << dir << "/block\"\noutput = \"/dev/null\"\n";
    }
    if (!f) return Fail(Err::New("cannot write " + cfg));
    configs.push_back(cfg);
  }
  std::vector<pid_t> pids;
  bool ok = true;
  auto start = Clock::now();
  for (auto& cfg : configs) {
    std::vector<std::string> args = {"curl", "--noproxy", "*", "-K", cfg};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid;
    if (posix_spawnp(&pid, "curl", nullptr, nullptr, argv.data(), environ) != 0) {
      ok = false;
      break;
    }
    pids.push_back(pid);
  }
  for (pid_t pid : pids) {
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) ok = false;
  }
  double took = seconds(Clock::now() - start);
  for (auto& cfg : configs) std::remove(cfg.c_str());
  if (!ok) return Fail(Err::New("curl upload failed (is curl installed?)"));
  return took;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// The temporary folder: in memory when the machine has /dev/shm, so that a
// disk shared with other work does not set the pace of the service.
std::string makeDir() {
  std::string base = std::filesystem::is_directory("/dev/shm") ? "/dev/shm" : "/tmp";
  std::string tmpl = base + "/zelvo-net-bench-XXXXXX";
  if (!::mkdtemp(tmpl.data())) return "";
  return tmpl;
}

int run(int argc, char** argv) {
  int mib = 1024, rounds = 5;
  bool sink = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a.starts_with("--mib=")) {
      mib = std::atoi(a.c_str() + 6);
    } else if (a.starts_with("--rounds=")) {
      rounds = std::atoi(a.c_str() + 9);
    } else if (a == "--sink") {
      sink = true;
    } else {
      std::fprintf(stderr,
                   "usage: net_upload_bench [--mib=N] [--rounds=N] [--sink]\n"
                   "  --mib=N     MiB uploaded per pass, in 4 MiB blocks (default 1024)\n"
                   "  --rounds=N  rounds, each one pass through the transport and one by curl (default 5)\n"
                   "  --sink      upload to a loopback server that only counts bytes, not the service\n");
      return 2;
    }
  }
  const int blocks = std::max(1, mib / 4);
  rounds = std::max(1, rounds);
  std::vector<uint8_t> block(kBlock);
  if (RandomBytes(block)) return 1;

  const std::string dir = makeDir();
  if (dir.empty()) {
    std::fprintf(stderr, "no temporary folder\n");
    return 1;
  }
  struct Cleanup {
    std::string dir;
    ~Cleanup() {
      std::error_code ec;
      std::filesystem::remove_all(dir, ec);
    }
  } cleanup{dir};
  {
    std::ofstream f(dir + "/block", std::ios::binary);
    f.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(block.size()));
    if (!f) {
      std::fprintf(stderr, "cannot write the block file\n");
      return 1;
    }
  }

  std::unique_ptr<Target> target;
  if (sink) {
    auto s = std::make_unique<Sink>();
    if (Err e = s->Start()) {
      std::fprintf(stderr, "%s\n", e.Text().c_str());
      return 1;
    }
    target = std::move(s);
  } else {
    auto s = std::make_unique<DevService>();
    if (Err e = s->Start(dir)) {
      std::fprintf(stderr, "%s\n", e.Text().c_str());
      return 1;
    }
    target = std::move(s);
  }

  const double mibPerPass = static_cast<double>(blocks) * kBlock / kMiB;
  std::printf("load average %s at the start, %u cores\n", loadAverage().c_str(), std::thread::hardware_concurrency());
  std::printf("%d blocks of %zu bytes (%.0f MiB) per pass to %s; %d uploaders against %d curl processes\n", blocks,
              kBlock, mibPerPass, target->Describe().c_str(), kUploaders, kUploaders);
  std::fflush(stdout);

  auto pass = [&](bool viaTp) -> Result<double> {
    auto urls = target->Begin(blocks);
    if (!urls) return Fail(urls.error());
    auto took = viaTp ? viaTransport(*urls, block) : viaCurl(*urls, dir);
    Err end = target->End();  // after a failed pass too, to free what it stored
    if (!took) return took;
    if (end) return Fail(Wrap("nacontrole", end));
    return mibPerPass / *took;
  };

  std::vector<double> tps, curls;
  for (int r = 0; r < rounds; ++r) {
    bool transportFirst = r % 2 == 0;
    Result<double> first = pass(transportFirst);
    Result<double> second = first ? pass(!transportFirst) : first;
    if (!first || !second) {
      std::fprintf(stderr, "round %d: %s\n", r + 1, (first ? second : first).error().Text().c_str());
      return 1;
    }
    double t = transportFirst ? *first : *second, c = transportFirst ? *second : *first;
    tps.push_back(t);
    curls.push_back(c);
    std::printf("round %d (%s first): transport %.0f MiB/s, curl %.0f MiB/s, ratio %.2f\n", r + 1,
                transportFirst ? "transport" : "curl", t, c, t / c);
    std::fflush(stdout);
  }
  double t = median(tps), c = median(curls);
  std::printf("median of %d rounds: transport %.0f MiB/s, curl %.0f MiB/s, ratio %.2f (wanted: at least 0.90)\n",
              rounds, t, c, t / c);
  std::printf("load average %s at the end\n", loadAverage().c_str());
  return 0;
}

}  // namespace
}  // namespace zelvo::net

int main(int argc, char** argv) { return zelvo::net::run(argc, argv); }
