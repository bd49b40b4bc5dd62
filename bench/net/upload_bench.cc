// Uploading 1 GiB as 4 MiB blocks with 3 uploaders at once through the
// transport, against 3 curl command-line processes sending the same blocks
// to the same loopback server, in one run and alternating which goes first.
// Prints both throughputs and their ratio (transport / curl): the transport
// should keep up with the command line, since both are libcurl underneath
// and the transport sends each block from the caller's buffer.
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "base/random.h"
#include "net/curl_transport.h"
#include "net/testing/server.h"

extern char** environ;

namespace zelvo::net {
namespace {

constexpr size_t kBlock = 4 * 1024 * 1024;
constexpr int kUploaders = 3;

// A storage stand-in that counts what it receives and keeps none of it.
struct Sink {
  TestServer srv;
  std::atomic<uint64_t> received{0};
  Sink() {
    srv.Http().Put("/blob", [this](const httplib::Request&, httplib::Response& w,
                                   const httplib::ContentReader& read) {
      read([this](const char*, size_t n) {
        received += n;
        return true;
      });
      w.status = 201;
    });
    if (!srv.Start()) std::abort();
  }
  std::string url(int i) const { return srv.Origin() + "/blob?i=" + std::to_string(i); }
};

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Seconds for `blocks` uploads through one transport shared by the uploaders.
double viaTransport(Sink& sink, const std::vector<uint8_t>& block, int blocks) {
  auto tp = NewCurlTransport();
  std::atomic<int> next{0}, failed{0};
  auto start = Clock::now();
  {
    std::vector<std::jthread> uploaders;
    for (int u = 0; u < kUploaders; ++u) {
      uploaders.emplace_back([&] {
        for (int i = next++; i < blocks; i = next++) {
          Request req;
          req.method = "PUT";
          req.url = sink.url(i);
          req.headers.Set("Content-Type", "application/octet-stream");
          req.SetBody(block);
          auto r = tp->RoundTrip(Background(), req);
          if (!r || r->status != 201) ++failed;
        }
      });
    }
  }
  double took = seconds(Clock::now() - start);
  if (failed) {
    std::fprintf(stderr, "transport: %d uploads failed\n", failed.load());
    std::exit(1);
  }
  return took;
}

// Seconds for the same uploads by curl processes, each sending its share
// over one kept-alive connection, as the transport's uploaders do.
double viaCurl(Sink& sink, const std::string& dir, int blocks) {
  std::vector<pid_t> pids;
  auto start = Clock::now();
  for (int u = 0; u < kUploaders; ++u) {
    std::string cfg = dir + "/curl" + std::to_string(u) + ".cfg";
    {
      std::ofstream f(cfg);
      f << "silent\nshow-error\nfail\nheader = \"Expect:\"\nheader = \"Content-Type: application/octet-stream\"\n";
      for (int i = u; i < blocks; i += kUploaders) {
        f << "url = \"" << sink.url(i) << "\"\nupload-file = \"" << dir << "/block\"\noutput = \"/dev/null\"\n";
      }
    }
    std::vector<std::string> args = {"curl", "--noproxy", "*", "-K", cfg};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid;
    if (posix_spawnp(&pid, "curl", nullptr, nullptr, argv.data(), environ) != 0) {
      std::fprintf(stderr, "curl cannot be started\n");
      std::exit(1);
    }
    pids.push_back(pid);
  }
  for (pid_t pid : pids) {
    int status = 0;
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      std::fprintf(stderr, "curl failed\n");
      std::exit(1);
    }
  }
  return seconds(Clock::now() - start);
}

int run(int argc, char** argv) {
  int mib = 1024, rounds = 3;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a.starts_with("--mib=")) mib = std::atoi(a.c_str() + 6);
    if (a.starts_with("--rounds=")) rounds = std::atoi(a.c_str() + 9);
  }
  const int blocks = std::max(1, mib / 4);
  std::vector<uint8_t> block(kBlock);
  if (RandomBytes(block)) return 1;

  char tmpl[] = "/tmp/zelvo-net-bench-XXXXXX";
  if (!::mkdtemp(tmpl)) return 1;
  const std::string dir = tmpl;
  {
    std::ofstream f(dir + "/block", std::ios::binary);
    f.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(block.size()));
  }

  Sink sink;
  const double total = static_cast<double>(blocks) * kBlock / (1024.0 * 1024.0);
  double bestTransport = 1e30, bestCurl = 1e30;
  for (int r = 0; r < rounds; ++r) {
    double t, c;
    if (r % 2 == 0) {
      t = viaTransport(sink, block, blocks);
      c = viaCurl(sink, dir, blocks);
    } else {
      c = viaCurl(sink, dir, blocks);
      t = viaTransport(sink, block, blocks);
    }
    bestTransport = std::min(bestTransport, t);
    bestCurl = std::min(bestCurl, c);
    std::printf("round %d: transport %.0f MiB/s, curl %.0f MiB/s\n", r + 1, total / t, total / c);
  }
  const uint64_t expected = 2ull * static_cast<uint64_t>(rounds) * static_cast<uint64_t>(blocks) * kBlock;
  if (sink.received != expected) {
    std::fprintf(stderr, "the server received %llu bytes, not %llu\n",
                 static_cast<unsigned long long>(sink.received.load()), static_cast<unsigned long long>(expected));
    return 1;
  }
  std::printf("%d x %d MiB in %d uploaders, best of %d rounds\n", blocks, 4, kUploaders, rounds);
  std::printf("transport %.0f MiB/s, curl %.0f MiB/s, ratio %.2f\n", total / bestTransport, total / bestCurl,
              bestCurl / bestTransport);
  std::remove((dir + "/block").c_str());
  for (int u = 0; u < kUploaders; ++u) std::remove((dir + "/curl" + std::to_string(u) + ".cfg").c_str());
  ::rmdir(dir.c_str());
  return 0;
}

}  // namespace
}  // namespace zelvo::net

int main(int argc, char** argv) { return zelvo::net::run(argc, argv); }
