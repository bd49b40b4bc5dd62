// The upload limit, measured: 64 MiB sent as 4 MiB bodies by three
// uploaders at once to a loopback server through the transport, unlimited
// (the baseline of this run) and limited to 8 MiB/s; then two uploads of
// 32 MiB at once under the same 8 MiB/s; then 64 MiB whose limit goes
// from 4 to 16 MiB/s after 4 s. Prints each time, the time the limit
// predicts, and their ratio. It measures: whatever the ratios, it exits 0;
// only a run that could not measure fails.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "net/curl_transport.h"
#include "net/limiter.h"
#include "net/testing/server.h"

namespace zelvo::net {
namespace {

using namespace std::chrono_literals;
constexpr int64_t MiB = 1 << 20;
constexpr int64_t kBlock = 4 * MiB;

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Sends `total` bytes as 4 MiB PUTs from `uploaders` threads; the seconds
// it took, or -1 when a PUT failed.
double send(Transport& tp, const std::string& url, int64_t total, int uploaders) {
  static const std::string block(kBlock, 'z');
  std::atomic<int64_t> next{0};
  std::atomic<bool> failed{false};
  auto start = Clock::now();
  std::vector<std::thread> ts;
  for (int i = 0; i < uploaders; ++i) {
    ts.emplace_back([&] {
      while (next.fetch_add(kBlock) < total) {
        Request req;
        req.method = "PUT";
        req.url = url;
        req.SetBody({reinterpret_cast<const uint8_t*>(block.data()), block.size()});
        auto r = tp.RoundTrip(Background(), req);
        if (!r || r->status != 200) failed = true;
      }
    });
  }
  for (auto& t : ts) t.join();
  return failed ? -1 : seconds(Clock::now() - start);
}

int run() {
  TestServer srv;
  std::atomic<int64_t> received{0};
  srv.Http().Put("/sink", [&](const httplib::Request& r, httplib::Response& w) {
    received += static_cast<int64_t>(r.body.size());
    w.set_content("ok", "text/plain");
  });
  if (!srv.Start()) {
    std::fprintf(stderr, "limit_bench: the loopback server did not start\n");
    return 1;
  }
  const std::string url = srv.Origin() + "/sink";
  auto limit = std::make_shared<Limiter>();
  auto tp = NewCurlTransport({.uploadLimit = limit});

  double base = send(*tp, url, 64 * MiB, 3);
  limit->SetRate(8 * MiB);
  double limited = send(*tp, url, 64 * MiB, 3);

  // Two uploads at once, each with its own three uploaders.
  double both[2] = {0, 0};
  auto start = Clock::now();
  std::thread second([&] { both[1] = send(*tp, url, 32 * MiB, 3); });
  both[0] = send(*tp, url, 32 * MiB, 3);
  second.join();
  double together = seconds(Clock::now() - start);

  // 4 MiB/s for 4 s (16 MiB), then 16 MiB/s for the other 48 MiB: 7 s.
  limit->SetRate(4 * MiB);
  std::thread changer([&] {
    std::this_thread::sleep_for(4s);
    limit->SetRate(16 * MiB);
  });
  double changed = send(*tp, url, 64 * MiB, 3);
  changer.join();

  if (base < 0 || limited < 0 || both[0] < 0 || both[1] < 0 || changed < 0) {
    std::fprintf(stderr, "limit_bench: an upload failed\n");
    return 1;
  }
  std::printf("unlimited, 64 MiB, 3 uploaders:        %6.2f s (%.0f MiB/s): the baseline\n", base, 64 / base);
  std::printf("limit 8 MiB/s, 64 MiB, 3 uploaders:    %6.2f s, predicted 8.00 s, ratio %.3f\n", limited, limited / 8);
  std::printf("limit 8 MiB/s, two uploads of 32 MiB:  %6.2f s together (%.2f s and %.2f s), predicted 8.00 s, ratio %.3f\n",
              together, both[0], both[1], together / 8);
  std::printf("limit 4 then 16 MiB/s after 4 s, 64 MiB: %5.2f s, predicted 7.00 s, ratio %.3f\n", changed, changed / 7);
  std::printf("received %.0f MiB in all\n", static_cast<double>(received.load()) / MiB);
  return 0;
}

}  // namespace
}  // namespace zelvo::net

int main() { return zelvo::net::run(); }
