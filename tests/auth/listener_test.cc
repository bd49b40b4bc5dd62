// The sign-in listener against local programs that do not behave like a
// browser: header floods, requests sent a byte at a time, and crowds of
// connections that never send anything. Every client here is a real socket
// on loopback; the listener's own sockets are counted in /proc.
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "auth/listener.h"
#include "support/matchers.h"
#include "support/selfcheck.h"

namespace zelvo::auth::testing {
namespace {

using namespace std::chrono_literals;

const std::string kState = "s7ate-of-this-sign-in-0123456789abcdefghijk";

// A bound for waits that only a broken listener reaches.
constexpr int kGenerousMs = 60000;

// One client socket connected to 127.0.0.1:port; closed when it goes.
class Sock {
 public:
  explicit Sock(int port) {
    fd_ = zelvo::testing::DialLoopback(port);
  }
  ~Sock() {
    if (fd_ >= 0) ::close(fd_);
  }
  Sock(const Sock&) = delete;
  Sock& operator=(const Sock&) = delete;

  bool ok() const { return fd_ >= 0; }
  int fd() const { return fd_; }

  // Sends all of `s`; false when the peer has closed or reset.
  bool Send(std::string_view s) {
    while (!s.empty()) {
      pollfd p{fd_, POLLOUT, 0};
      if (::poll(&p, 1, kGenerousMs) <= 0) return false;  // neither reads nor closes
      ssize_t n = ::send(fd_, s.data(), s.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      s.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }
  // Everything until the peer closes; "" after a reset or the bound.
  std::string ReadAll() {
    std::string out;
    char buf[4096];
    while (true) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, kGenerousMs) <= 0) return out;
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) return out;
      out.append(buf, static_cast<size_t>(n));
    }
  }
  // Waits until the peer closed (end of stream or reset), discarding data.
  bool WaitClosed() {
    char buf[4096];
    while (true) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, kGenerousMs) <= 0) return false;
      if (::recv(fd_, buf, sizeof buf, 0) <= 0) return true;
    }
  }
  // Whether the peer has closed already, without waiting.
  bool ClosedNow() {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, 0) <= 0) return false;
    char c;
    return ::recv(fd_, &c, 1, MSG_PEEK | MSG_DONTWAIT) <= 0;
  }

 private:
  int fd_ = -1;
};

std::string get(const std::string& target, int port, const std::string& extra = {}) {
  return "GET " + target + " HTTP/1.1\r\nHost: localhost:" + std::to_string(port) + "\r\n" + extra + "\r\n";
}

int statusOf(const std::string& answer) {
  if (answer.rfind("HTTP/1.1 ", 0) != 0 || answer.size() < 12) return 0;
  return std::stoi(answer.substr(9, 3));
}

// Sockets of this process that are accepted connections on `port` (local
// port `port`, not listening): what the listener holds open.
int heldConnections(int port) {
  std::set<std::string> inodes;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream f(table);
    std::string line;
    std::getline(f, line);  // the column names
    while (std::getline(f, line)) {
      std::istringstream in(line);
      std::string sl, local, remote, st, queues, timer, retr, uid, timeout, inode;
      in >> sl >> local >> remote >> st >> queues >> timer >> retr >> uid >> timeout >> inode;
      unsigned p = std::stoul(local.substr(local.find(':') + 1), nullptr, 16);
      if (static_cast<int>(p) == port && st != "0A") inodes.insert(inode);
    }
  }
  int n = 0;
  DIR* d = ::opendir("/proc/self/fd");
  if (!d) return -1;
  while (dirent* e = ::readdir(d)) {
    char target[64];
    std::string path = std::string("/proc/self/fd/") + e->d_name;
    ssize_t len = ::readlink(path.c_str(), target, sizeof target - 1);
    if (len <= 0) continue;
    std::string t(target, static_cast<size_t>(len));
    if (t.rfind("socket:[", 0) == 0 && inodes.count(t.substr(8, t.size() - 9))) ++n;
  }
  ::closedir(d);
  return n;
}

using zelvo::testing::CurrentKiB;
using zelvo::testing::PeakKiB;
using zelvo::testing::ResetPeak;

std::unique_ptr<listener> open(ListenerLimits lim = {}) {
  auto l = listener::Open(kState, lim);
  EXPECT_OK(l);
  return l ? std::move(*l) : nullptr;
}

std::optional<callback> waitResult(listener& l) {
  auto [ctx, cancel] = WithTimeout(Background(), std::chrono::milliseconds(kGenerousMs));
  auto r = l.Wait(ctx);
  cancel();
  return r;
}

TEST(ListenerTest, HeaderBlockIsReadUpToItsLimitAndNoFurther) {
  auto l = open();
  ASSERT_TRUE(l);
  int port = l->Port();
  // A request whose header block (request line to the empty line) is
  // exactly `total` bytes long, padded in one header.
  auto sized = [&](size_t total) {
    std::string head = "GET /?state=wrong HTTP/1.1\r\nHost: localhost:" + std::to_string(port) + "\r\nX-Pad: ";
    std::string tail = "\r\n\r\n";
    return head + std::string(total - head.size() - tail.size(), 'p') + tail;
  };
  struct Case {
    const char* name;
    std::string request;
    int status;
  };
  const Case cases[] = {
      {"exactly the limit is read", sized(kMaxHeaderBytes), 404},
      {"one byte over is refused", sized(kMaxHeaderBytes + 1), 431},
      {"many short lines over the limit", get("/?state=wrong", port, [] {
         std::string s;
         for (int i = 0; i < 2000; ++i) s += "X-" + std::to_string(i) + ": v\r\n";
         return s;
       }()), 431},
      {"lines ended by LF alone", "GET /?state=wrong HTTP/1.1\nHost: localhost:" + std::to_string(port) + "\n\n", 404},
      {"not a request line", "HELLO\r\n\r\n", 400},
      {"another protocol version", "GET / HTTP/2.0\r\nHost: localhost:" + std::to_string(port) + "\r\n\r\n", 400},
      {"a folded header line", get("/?state=wrong", port, "X-A: 1\r\n  2\r\n"), 400},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Sock s(port);
    ASSERT_TRUE(s.ok());
    ASSERT_TRUE(s.Send(c.request));
    std::string answer = s.ReadAll();
    EXPECT_EQ(statusOf(answer), c.status) << answer.substr(0, 200);
    EXPECT_NE(answer.find("\r\nConnection: close\r\n"), std::string::npos);
  }
}

// Before, every header line was read and kept before the limit was
// looked at; a client could grow the process without bound.
TEST(ListenerTest, AHeaderFloodIsCutOffAtTheLimit) {
  auto l = open();
  ASSERT_TRUE(l);
  const size_t kFlood = size_t{256} << 20;
  std::string lines;
  for (int i = 0; lines.size() < (64 << 10); ++i) {
    lines += "X-Flood-" + std::to_string(i) + ": " + std::string(80, 'f') + "\r\n";
  }

  ASSERT_TRUE(ResetPeak());
  long before = CurrentKiB();
  Sock s(l->Port());
  ASSERT_TRUE(s.ok());
  ASSERT_TRUE(s.Send("GET /?state=" + kState + "&code=c HTTP/1.1\r\nHost: localhost:" +
                     std::to_string(l->Port()) + "\r\n"));
  size_t sent = 0;
  while (sent < kFlood && s.Send(lines)) sent += lines.size();
  long peak = PeakKiB();
  std::printf("header flood: %zu KiB sent before the listener closed; peak RSS %ld KiB, %ld KiB over the start\n",
              sent >> 10, peak, peak - before);

  EXPECT_LT(sent, kFlood) << "the listener read the whole flood";
  EXPECT_TRUE(s.WaitClosed()) << "the listener stopped reading but kept the connection";
  EXPECT_LT(peak - before, 32 * 1024) << "KiB of growth while flooded";
  // The flood ended nothing: the real redirect still gets its page.
  Sock real(l->Port());
  ASSERT_TRUE(real.Send(get("/?state=" + kState + "&code=c0de", l->Port())));
  EXPECT_EQ(statusOf(real.ReadAll()), 200);
  auto cb = waitResult(*l);
  ASSERT_TRUE(cb.has_value());
  EXPECT_EQ(cb->code, "c0de");
}

// Before, a few connections sending a byte now and then held every
// serving thread, and idle connections queued up without bound, each
// holding a descriptor; the redirect waited behind all of them.
TEST(ListenerTest, TheRedirectIsAnsweredWhileHostileConnectionsAreOpen) {
  // A request time limit far beyond the test, so that every hostile
  // connection is still open when the redirect comes, however slow the machine.
  auto l = open({.request = 10min});
  ASSERT_TRUE(l);
  int port = l->Port();

  std::vector<std::unique_ptr<Sock>> idle;
  for (size_t i = 0; i < 4 * kMaxConnections; ++i) {
    idle.push_back(std::make_unique<Sock>(port));
    ASSERT_TRUE(idle.back()->ok());
  }
  std::vector<std::unique_ptr<Sock>> drips;
  for (int i = 0; i < 6; ++i) {
    drips.push_back(std::make_unique<Sock>(port));
    ASSERT_TRUE(drips.back()->ok());
    ASSERT_TRUE(drips.back()->Send("GET /?state=" + kState + "&code=evil HTTP/1.1\r\n"));
  }
  // The drips go on until the redirect has its answer (bounded all the same).
  std::mutex mu;
  std::condition_variable cv;
  bool stop = false;
  std::thread dripper([&] {
    std::unique_lock lk(mu);
    for (int i = 0; i < 6000 && !stop; ++i) {
      lk.unlock();
      for (auto& d : drips) d->Send("X");
      lk.lock();
      cv.wait_for(lk, 10ms, [&] { return stop; });
    }
  });

  Sock real(port);
  ASSERT_TRUE(real.ok());
  ASSERT_TRUE(real.Send(get("/?state=" + kState + "&code=c0de", port)));
  std::string page = real.ReadAll();
  auto cb = waitResult(*l);
  int held = heldConnections(port);
  bool dripsOpen = true;
  for (auto& d : drips) dripsOpen = dripsOpen && !d->ClosedNow();
  {
    std::lock_guard lk(mu);
    stop = true;
  }
  cv.notify_all();
  dripper.join();

  EXPECT_EQ(statusOf(page), 200) << page.substr(0, 200);
  ASSERT_TRUE(cb.has_value());
  EXPECT_EQ(cb->code, "c0de");
  EXPECT_TRUE(dripsOpen) << "the listener dropped the slow requests instead of serving beside them";
  EXPECT_GT(held, 0);
  EXPECT_LE(held, static_cast<int>(kMaxConnections)) << "connections held by the listener";
  std::printf("hostile connections: %zu opened, %d held by the listener\n", idle.size() + drips.size(), held);

  // Closing ends every connection it still holds, slow ones included.
  l->Close();
  for (auto& d : drips) EXPECT_TRUE(d->WaitClosed());
  EXPECT_EQ(heldConnections(port), 0);
}

TEST(ListenerTest, ARequestHasOneTimeLimitNotOnePerByte) {
  // A short limit, and a client that keeps each read well inside it.
  auto l = open({.request = 500ms});
  ASSERT_TRUE(l);
  Sock s(l->Port());
  ASSERT_TRUE(s.Send("GET /?state=" + kState + "&code=evil HTTP/1.1\r\n"));
  // A byte every 20 ms for at most two minutes, until the listener closes.
  bool closed = false;
  for (int i = 0; i < 6000 && !closed; ++i) {
    pollfd p{s.fd(), POLLIN, 0};
    closed = (::poll(&p, 1, 20) > 0 && s.ClosedNow()) || !s.Send("X");
  }
  EXPECT_TRUE(closed) << "the listener kept a request that never ends";
  EXPECT_TRUE(s.WaitClosed());
  EXPECT_EQ(heldConnections(l->Port()), 0);
}

}  // namespace
}  // namespace zelvo::auth::testing
