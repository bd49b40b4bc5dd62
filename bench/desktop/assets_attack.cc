// Attacks the page's asset server the way any local user can, and prints
// the process's peak memory after each attack and how long Stop took while
// connections dripped. Run: build/default/bench/desktop/assets_attack
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "desktop/assets.h"
#include "support/selfcheck.h"

namespace {

using zelvo::desktop::AssetServer;
using Clock = std::chrono::steady_clock;

using zelvo::testing::PeakKiB;
using zelvo::testing::ResetPeak;
int dial(int port) { return zelvo::testing::DialLoopback(port); }

// Sends `prefix`, then `bytes` of 'a' from one small buffer, then `suffix`,
// until the server stops taking them; returns what it answered first.
std::string flood(int port, const std::string& prefix, size_t bytes, const std::string& suffix) {
  int fd = dial(port);
  if (fd < 0) return "no connection";
  static const std::string chunk(1 << 20, 'a');
  bool open = ::send(fd, prefix.data(), prefix.size(), MSG_NOSIGNAL) > 0;
  for (size_t sent = 0; open && sent < bytes;) {
    ssize_t n = ::send(fd, chunk.data(), std::min(chunk.size(), bytes - sent), MSG_NOSIGNAL);
    if (n <= 0) open = false;
    else sent += static_cast<size_t>(n);
  }
  if (open) ::send(fd, suffix.data(), suffix.size(), MSG_NOSIGNAL);
  char buf[64] = {};
  ssize_t n = ::recv(fd, buf, sizeof buf - 1, 0);
  ::close(fd);
  std::string s = n > 0 ? std::string(buf, static_cast<size_t>(n)) : "(closed without an answer)";
  return s.substr(0, s.find('\r'));
}

}  // namespace

int main() {
  auto s = AssetServer::Start(zelvo::FileTree{{{"index.html", false, "<!doctype html>"}}}, {});
  if (!s) return 1;
  const int port = (*s)->Port();
  const std::string host = "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
  std::printf("at start: peak %ld KiB\n", PeakKiB());

  (void)ResetPeak();
  std::string a = flood(port, "GET / HTTP/1.1\r\n" + host + "X-Long: ", 512u << 20, "\r\n\r\n");
  std::printf("one 512 MiB header line: %s, peak %ld KiB\n", a.c_str(), PeakKiB());

  (void)ResetPeak();
  std::string b = flood(port, "GET /", 64u << 20, " HTTP/1.1\r\n" + host + "\r\n");
  std::printf("a 64 MiB request line: %s, peak %ld KiB\n", b.c_str(), PeakKiB());

  (void)ResetPeak();
  std::vector<std::thread> ts;
  for (int i = 0; i < 14; ++i) {
    ts.emplace_back([&] { flood(port, "GET /", 64u << 20, " HTTP/1.1\r\n" + host + "\r\n"); });
  }
  for (auto& t : ts) t.join();
  std::printf("14 such request lines at once: peak %ld KiB\n", PeakKiB());

  // 20 dripping connections and 2000 idle ones; then a GET, then Stop.
  std::vector<int> drips, idle;
  for (int i = 0; i < 20; ++i) {
    drips.push_back(dial(port));
    ::send(drips.back(), "GET / HTTP/1.1\r\nX-A: ", 21, MSG_NOSIGNAL);
  }
  for (int i = 0; i < 2000; ++i) {
    int fd = dial(port);
    if (fd >= 0) idle.push_back(fd);
  }
  std::atomic<bool> stop{false};
  std::thread dripper([&] {
    while (!stop.load()) {
      for (int fd : drips) ::send(fd, "a", 1, MSG_NOSIGNAL | MSG_DONTWAIT);
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  });
  auto t0 = Clock::now();
  std::string c = flood(port, "GET / HTTP/1.1\r\n" + host + "\r\n", 0, "");
  auto t1 = Clock::now();
  std::printf("GET beside 20 drips and %zu idle connections: %s after %.1f ms\n", idle.size(), c.c_str(),
              std::chrono::duration<double, std::milli>(t1 - t0).count());
  (*s)->Stop();
  auto t2 = Clock::now();
  stop.store(true);
  dripper.join();
  std::printf("Stop meanwhile: %.1f ms; peak %ld KiB\n", std::chrono::duration<double, std::milli>(t2 - t1).count(),
              PeakKiB());
  for (int fd : drips) ::close(fd);
  for (int fd : idle) ::close(fd);
  return 0;
}
