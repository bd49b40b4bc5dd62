// The bounded server where neither of its users' tests reaches: the
// process out of descriptors, Stop with a grace, and more than one
// listening socket. Every client is a real socket on loopback.
#include "net/bounded_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/matchers.h"

namespace zelvo::net {
namespace {

using namespace std::chrono_literals;

// A bound for waits that only a broken server reaches.
constexpr int kGenerousMs = 60000;

const std::string kOK = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok";

BoundedRules rulesAnswering(std::string answer) {
  BoundedRules r;
  r.limits.request = 1h;  // no connection here ends by its time limit
  r.tooLarge = "HTTP/1.1 431 Request Header Fields Too Large\r\nConnection: close\r\n\r\n";
  r.respond = [answer = std::move(answer)](std::string_view) { return BoundedAnswer{answer, {}, {}}; };
  return r;
}

// A client socket, not yet connected (so that it needs no descriptor later).
int clientSocket(bool v6 = false) { return ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0); }

bool connectTo(int fd, int port, bool v6 = false) {
  if (v6) {
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_loopback;
    a.sin6_port = htons(static_cast<uint16_t>(port));
    return ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  return ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
}

int dial(int port, bool v6 = false) {
  int fd = clientSocket(v6);
  if (fd >= 0 && !connectTo(fd, port, v6)) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Everything until the peer closes, or what came before a reset or the bound.
std::string readAll(int fd) {
  std::string out;
  char buf[65536];
  while (true) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, kGenerousMs) <= 0) return out + "[no end within the bound]";
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n == 0) return out;
    if (n < 0) return out + "[" + std::strerror(errno) + "]";
    out.append(buf, static_cast<size_t>(n));
  }
}

std::string get(int fd) {
  const std::string req = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
  if (::send(fd, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size())) return "[send failed]";
  return readAll(fd);
}

// What a read that does not wait finds: "ended" once the server has
// closed the connection, "open" while it keeps it.
std::string readNow(int fd) {
  char c;
  const ssize_t n = ::recv(fd, &c, 1, MSG_DONTWAIT);
  if (n >= 0) return n == 0 ? "ended" : "a byte";
  return errno == EAGAIN || errno == EWOULDBLOCK ? "open" : std::strerror(errno);
}

// The sockets this process has open, both ends of every connection.
int socketsOpen() {
  std::error_code ec;
  int n = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
    n += std::filesystem::read_symlink(e.path(), ec).string().starts_with("socket:") ? 1 : 0;
  }
  return ec ? -1 : n;
}

Result<std::unique_ptr<BoundedServer>> startOn(int* port, BoundedRules rules) {
  int fd = ListenLoopback(false, 0);
  *port = fd < 0 ? 0 : LocalPort(fd);
  return BoundedServer::Start({fd}, std::move(rules));
}

// Out of descriptors, the server gives up the oldest connection that waits
// for a request rather than failing or turning in place, so that a real
// request is still answered.
TEST(BoundedServer, OutOfDescriptorsTheOldestIdleConnectionMakesRoom) {
  int port = 0;
  auto srv = startOn(&port, rulesAnswering(kOK));
  ASSERT_OK(srv);
  const int socketsBefore = socketsOpen();
  std::vector<int> idle;
  for (int i = 0; i < 8; ++i) {
    idle.push_back(dial(port));
    ASSERT_GE(idle.back(), 0) << std::strerror(errno);
  }
  // Until the server holds all of them: their ends and ours.
  int seen = 0;
  for (int i = 0; i < 600 && (seen = socketsOpen()) != socketsBefore + 16; ++i) std::this_thread::sleep_for(100ms);
  ASSERT_EQ(seen, socketsBefore + 16) << "sockets open in this process, " << socketsBefore << " before the 8 clients";

  int late = clientSocket();
  ASSERT_GE(late, 0);
  // Every descriptor number below the new limit is taken: the server's next
  // accept fails for want of one.
  int lowest = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(lowest, 0);
  ::close(lowest);
  rlimit limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
  rlimit tight = limit;
  tight.rlim_cur = static_cast<rlim_t>(lowest);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
  struct restore {
    rlimit r;
    ~restore() { ::setrlimit(RLIMIT_NOFILE, &r); }
  } restoreLimit{limit};
  ASSERT_LT(::open("/dev/null", O_RDONLY | O_CLOEXEC), 0) << "the tighter limit still leaves a descriptor";

  ASSERT_TRUE(connectTo(late, port)) << std::strerror(errno);
  EXPECT_EQ(get(late), kOK);
  EXPECT_EQ(readNow(idle.front()), "ended");
  EXPECT_EQ(readNow(idle.back()), "open");
  ::close(late);
  for (int fd : idle) ::close(fd);
}

// With a grace, Stop lets an answer in the middle of being written finish,
// and closes at once what has not sent a byte, so that the grace is not
// spent waiting on idle clients.
TEST(BoundedServer, StopWithAGraceFinishesAnswersAndClosesIdleConnections) {
  // Far more than the socket buffers take, so that it is still being
  // written when Stop comes.
  static const std::string big(64 << 20, 'b');
  const std::string head =
      "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(big.size()) + "\r\nConnection: close\r\n\r\n";
  std::mutex mu;
  std::condition_variable cv;
  bool writing = false;
  BoundedRules rules = rulesAnswering("");
  // Both far beyond the test: the answer must finish, not a limit run out.
  rules.stopGrace = 10min;
  rules.limits.write = 10min;
  rules.respond = [&](std::string_view) {
    BoundedAnswer a{head, big, {}};
    a.sent = [&] {
      std::lock_guard lk(mu);
      writing = true;
      cv.notify_all();
    };
    return a;
  };
  int port = 0;
  auto srv = startOn(&port, std::move(rules));
  ASSERT_OK(srv);

  int idle = dial(port);
  ASSERT_GE(idle, 0);
  int reader = dial(port);
  ASSERT_GE(reader, 0);
  const std::string req = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
  ASSERT_EQ(::send(reader, req.data(), req.size(), MSG_NOSIGNAL), static_cast<ssize_t>(req.size()));
  {
    std::unique_lock lk(mu);
    ASSERT_TRUE(cv.wait_for(lk, std::chrono::milliseconds(kGenerousMs), [&] { return writing; }))
        << "the request was never answered";
  }

  auto stopped = std::async(std::launch::async, [&] { (*srv)->Stop(); });
  // Stopping has begun once the port refuses newcomers.
  bool refused = false;
  for (int i = 0; i < 600 && !refused; ++i) {
    int fd = clientSocket();
    ASSERT_GE(fd, 0);
    refused = !connectTo(fd, port) && errno == ECONNREFUSED;
    ::close(fd);
    if (!refused) stopped.wait_for(100ms);
  }
  ASSERT_TRUE(refused) << "the port still takes connections after Stop";

  // The server closes idle connections before its port: this one is gone already.
  EXPECT_EQ(readNow(idle), "ended") << "an idle connection kept during the grace";
  std::string got = readAll(reader);
  EXPECT_EQ(got.size(), head.size() + big.size())
      << "the answer was cut: " << got.substr(got.size() - std::min<size_t>(got.size(), 40));
  EXPECT_TRUE(got.starts_with(head));
  // With no client left, nothing remains to finish.
  ::close(idle);
  ::close(reader);
  EXPECT_EQ(stopped.wait_for(std::chrono::milliseconds(kGenerousMs)), std::future_status::ready)
      << "Stop waits on although every connection is done";
}

// Each of the sockets it is given is served: the sign-in listens on
// 127.0.0.1 and [::1] at one port.
TEST(BoundedServer, EverySocketIsServed) {
  int v4 = ListenLoopback(false, 0);
  ASSERT_GE(v4, 0);
  const int port = LocalPort(v4);
  int v6 = ListenLoopback(true, port);
  if (v6 < 0) {
    ::close(v4);
    GTEST_SKIP() << "no [::1] on this machine: " << std::strerror(errno);
  }
  auto srv = BoundedServer::Start({v4, v6}, rulesAnswering(kOK));
  ASSERT_OK(srv);
  for (bool six : {false, true}) {
    SCOPED_TRACE(six ? "[::1]" : "127.0.0.1");
    int fd = dial(port, six);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    EXPECT_EQ(get(fd), kOK);
    ::close(fd);
  }
}

}  // namespace
}  // namespace zelvo::net
