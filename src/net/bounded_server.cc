// The bounded server: non-blocking sockets under one poll loop. Each
// connection reads into a buffer no larger than the head limit and has one
// deadline for its request and one for its answer, so that no client can
// hold memory, the serving thread or another request's turn.
#include "net/bounded_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <system_error>
#include <utility>

#include "base/random.h"
#include "base/strings.h"

namespace zelvo::net {

namespace {

using BoundedClock = std::chrono::steady_clock;

// After an answer, what the client still sends is read and dropped for a
// short while: closing a socket with unread input resets the connection,
// and the client might lose the answer. Bounded in bytes and in time.
constexpr size_t kBoundedLingerBytes = 64 << 10;
constexpr auto kBoundedLinger = std::chrono::seconds(2);
// Accepting stops after this many per turn, so that a flood of connections
// does not starve the reading of those already open.
constexpr int kBoundedAcceptsPerTurn = 16;
// When the process is out of descriptors and none of ours can go.
constexpr auto kBoundedAcceptPause = std::chrono::milliseconds(100);

bool tryAgainLater(int e) { return e == EAGAIN || e == EWOULDBLOCK; }

// Just past the empty line that ends the head, or npos. Lines may end in
// CRLF or in LF alone. Starts looking at `from`.
size_t endOfHead(std::string_view in, size_t from) {
  for (size_t i = in.find('\n', from); i != std::string_view::npos; i = in.find('\n', i + 1)) {
    if (i + 1 < in.size() && in[i + 1] == '\n') return i + 2;
    if (i + 2 < in.size() && in[i + 1] == '\r' && in[i + 2] == '\n') return i + 3;
  }
  return std::string_view::npos;
}

}  // namespace

struct BoundedServer::Loop {
  struct Conn {
    enum class Phase { reading, writing, lingering };
    int fd = -1;
    uint64_t seq = 0;  // order of acceptance
    Phase ph = Phase::reading;
    BoundedClock::time_point deadline;
    std::string in;        // the head so far, never more than rules.maxHeadBytes
    size_t scanned = 0;    // bytes of `in` known not to end the head
    std::string head;      // the answer's head
    std::string_view body; // and its body
    size_t sent = 0;       // of head, then body
    size_t drained = 0;
  };

  BoundedRules rules;
  std::vector<int> sockets;
  int wake = -1;  // an eventfd that Stop writes
  std::atomic<bool> stopping{false};

  // Owned by the serving thread.
  std::vector<Conn> conns;
  uint64_t nextSeq = 0;

  ~Loop() {
    for (auto& c : conns) closeConn(c);
    closeSockets();
    if (wake >= 0) ::close(wake);
  }

  void closeSockets() {
    for (int& fd : sockets) {
      if (fd >= 0) ::close(fd);
      fd = -1;
    }
  }
  // The head may hold a secret (a sign-in's code): wiped, not only freed.
  static void forgetInput(Conn& c) {
    Wipe(c.in);
    c.in.clear();
    c.in.shrink_to_fit();
  }
  static void closeConn(Conn& c) {
    if (c.fd >= 0) ::close(c.fd);
    c.fd = -1;
    forgetInput(c);
  }

  void run();
  void serve(Conn& c);
  void readRequest(Conn& c);
  void startAnswer(Conn& c, BoundedAnswer a);
  void writeAnswer(Conn& c);
  void drain(Conn& c);
  bool acceptFrom(int fd);
  bool evict();
  void sweep() {
    std::erase_if(conns, [](const Conn& c) { return c.fd < 0; });
  }
};

void BoundedServer::Loop::run() {
  std::vector<pollfd> fds;
  std::optional<BoundedClock::time_point> closingUntil;
  BoundedClock::time_point acceptPausedUntil{};
  const bool closeAtOnce = rules.stopGrace <= std::chrono::milliseconds::zero();
  while (true) {
    auto now = BoundedClock::now();
    if (stopping.load() && !closingUntil) {
      if (closeAtOnce) break;
      closingUntil = now + rules.stopGrace;
      // A connection that has not begun a request has nothing to finish;
      // closed before the sockets, so that a port that refuses newcomers
      // has none of these left.
      for (auto& c : conns) {
        if (c.ph == Conn::Phase::reading && c.in.empty()) closeConn(c);
      }
      closeSockets();
    }
    for (auto& c : conns) {
      if (c.deadline <= now) closeConn(c);
    }
    sweep();
    if (closingUntil && (conns.empty() || now >= *closingUntil)) break;

    fds.clear();
    fds.push_back({wake, POLLIN, 0});
    const bool accepting = !closingUntil && now >= acceptPausedUntil;
    const size_t firstSocket = fds.size();
    if (accepting) {
      for (int fd : sockets) {
        if (fd >= 0) fds.push_back({fd, POLLIN, 0});
      }
    }
    const size_t firstConn = fds.size();
    auto next = BoundedClock::time_point::max();
    for (const auto& c : conns) {
      fds.push_back({c.fd, static_cast<short>(c.ph == Conn::Phase::writing ? POLLOUT : POLLIN), 0});
      next = std::min(next, c.deadline);
    }
    if (closingUntil) next = std::min(next, *closingUntil);
    if (!accepting && !closingUntil) next = std::min(next, acceptPausedUntil);
    int timeout = -1;
    if (next != BoundedClock::time_point::max()) {
      auto ms = std::chrono::ceil<std::chrono::milliseconds>(next - now).count();
      timeout = static_cast<int>(std::clamp<int64_t>(ms, 0, INT_MAX));
    }

    if (::poll(fds.data(), fds.size(), timeout) < 0) {
      if (errno == EINTR || errno == ENOMEM) continue;
      break;
    }
    if (fds[0].revents) {
      if (closeAtOnce && stopping.load()) break;
      uint64_t n;
      while (::read(wake, &n, sizeof n) > 0) {
      }
    }
    // Connections first: a newcomer may push one of them out.
    for (size_t i = 0; i < conns.size(); ++i) {
      if (fds[firstConn + i].revents) serve(conns[i]);
    }
    sweep();
    for (size_t i = firstSocket; i < firstConn; ++i) {
      if ((fds[i].revents & POLLIN) && !acceptFrom(fds[i].fd)) {
        acceptPausedUntil = BoundedClock::now() + kBoundedAcceptPause;
      }
    }
  }
  // Nothing a client sends or fails to read is waited for any longer.
  for (auto& c : conns) closeConn(c);
  conns.clear();
  closeSockets();
}

void BoundedServer::Loop::serve(Conn& c) {
  switch (c.ph) {
    case Conn::Phase::reading:
      readRequest(c);
      break;
    case Conn::Phase::writing:
      writeAnswer(c);
      break;
    case Conn::Phase::lingering:
      drain(c);
      break;
  }
}

void BoundedServer::Loop::readRequest(Conn& c) {
  while (c.fd >= 0 && c.ph == Conn::Phase::reading) {
    const size_t room = rules.maxHeadBytes - c.in.size();
    if (room == 0) return startAnswer(c, {rules.tooLarge, {}, {}});
    // Straight into the connection's buffer, so that the head is in one place to wipe.
    const size_t have = c.in.size();
    c.in.resize(have + std::min<size_t>(room, 4096));
    ssize_t n = ::recv(c.fd, c.in.data() + have, c.in.size() - have, 0);
    c.in.resize(have + static_cast<size_t>(std::max<ssize_t>(n, 0)));
    if (n == 0) return closeConn(c);  // the client gave up
    if (n < 0) {
      if (errno == EINTR) continue;
      if (!tryAgainLater(errno)) closeConn(c);
      return;
    }
    const size_t end = endOfHead(c.in, c.scanned);
    if (end != std::string::npos) {
      BoundedAnswer a = rules.respond(std::string_view(c.in).substr(0, end));
      forgetInput(c);
      return startAnswer(c, std::move(a));
    }
    // The last two bytes may begin the end of the head.
    c.scanned = c.in.size() >= 2 ? c.in.size() - 2 : 0;
  }
}

void BoundedServer::Loop::startAnswer(Conn& c, BoundedAnswer a) {
  c.head = std::move(a.head);
  c.body = a.body;
  c.sent = 0;
  c.ph = Conn::Phase::writing;
  c.deadline = BoundedClock::now() + rules.limits.write;
  writeAnswer(c);
  if (a.sent) a.sent();
}

void BoundedServer::Loop::writeAnswer(Conn& c) {
  const size_t total = c.head.size() + c.body.size();
  while (c.fd >= 0 && c.sent < total) {
    iovec iov[2];
    int n = 0;
    if (c.sent < c.head.size()) {
      iov[n++] = {c.head.data() + c.sent, c.head.size() - c.sent};
      iov[n++] = {const_cast<char*>(c.body.data()), c.body.size()};
    } else {
      const size_t at = c.sent - c.head.size();
      iov[n++] = {const_cast<char*>(c.body.data() + at), c.body.size() - at};
    }
    msghdr msg{};
    msg.msg_iov = iov;
    msg.msg_iovlen = static_cast<size_t>(n);
    ssize_t w = ::sendmsg(c.fd, &msg, MSG_NOSIGNAL);
    if (w < 0) {
      if (errno == EINTR) continue;
      if (!tryAgainLater(errno)) closeConn(c);
      return;
    }
    c.sent += static_cast<size_t>(w);
  }
  if (c.fd < 0) return;
  c.head.clear();
  c.head.shrink_to_fit();
  c.body = {};
  ::shutdown(c.fd, SHUT_WR);
  c.ph = Conn::Phase::lingering;
  c.deadline = BoundedClock::now() + kBoundedLinger;
  c.drained = 0;
  drain(c);
}

void BoundedServer::Loop::drain(Conn& c) {
  char buf[4096];
  while (c.fd >= 0) {
    ssize_t n = ::recv(c.fd, buf, sizeof buf, 0);
    if (n == 0) return closeConn(c);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (!tryAgainLater(errno)) closeConn(c);
      return;
    }
    c.drained += static_cast<size_t>(n);
    if (c.drained >= kBoundedLingerBytes) return closeConn(c);
  }
}

// Accepts what is waiting on `fd`, up to a few per turn. False when the
// process has no descriptor left and none of ours could be given up.
bool BoundedServer::Loop::acceptFrom(int fd) {
  for (int i = 0; i < kBoundedAcceptsPerTurn; ++i) {
    int c = ::accept4(fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (c < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      if (tryAgainLater(errno)) return true;
      return evict();  // EMFILE, ENFILE, ENOBUFS, ENOMEM: make room for the next turn
    }
    if (conns.size() >= rules.maxConnections && !evict()) {
      ::close(c);
      continue;
    }
    Conn n;
    n.fd = c;
    n.seq = nextSeq++;
    n.deadline = BoundedClock::now() + rules.limits.request;
    conns.push_back(std::move(n));
  }
  return true;
}

// Closes the connection that matters least: one past its answer, else the
// oldest still reading. One writing an answer is never pushed out.
bool BoundedServer::Loop::evict() {
  auto pick = [&](Conn::Phase ph) {
    auto best = conns.end();
    for (auto it = conns.begin(); it != conns.end(); ++it) {
      if (it->fd >= 0 && it->ph == ph && (best == conns.end() || it->seq < best->seq)) best = it;
    }
    return best;
  };
  auto victim = pick(Conn::Phase::lingering);
  if (victim == conns.end()) victim = pick(Conn::Phase::reading);
  if (victim == conns.end()) return false;
  closeConn(*victim);
  conns.erase(victim);
  return true;
}

Result<std::unique_ptr<BoundedServer>> BoundedServer::Start(std::vector<int> sockets, BoundedRules rules) {
  auto lp = std::make_unique<Loop>();
  lp->sockets = std::move(sockets);
  lp->rules = std::move(rules);
  lp->wake = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (lp->wake < 0) return Fail(Err::New(std::error_code(errno, std::generic_category()).message()));
  std::unique_ptr<BoundedServer> s(new BoundedServer());
  try {
    s->thread_ = std::thread([l = lp.get()] { l->run(); });
  } catch (const std::system_error& e) {
    return Fail(Err::New(e.what()));
  }
  s->loop_ = std::move(lp);
  return s;
}

BoundedServer::~BoundedServer() { Stop(); }

void BoundedServer::Stop() {
  if (!thread_.joinable()) return;
  loop_->stopping.store(true);
  uint64_t one = 1;
  // The eventfd cannot be full after one write of 1; the loop also looks
  // at `stopping` on every turn.
  ssize_t n = ::write(loop_->wake, &one, sizeof one);
  (void)n;
  thread_.join();
}

int ListenLoopback(bool v6, int port) {
  sockaddr_storage ss{};
  socklen_t len = 0;
  if (v6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    a->sin6_family = AF_INET6;
    a->sin6_addr = in6addr_loopback;
    a->sin6_port = htons(static_cast<uint16_t>(port));
    len = sizeof *a;
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    a->sin_family = AF_INET;
    a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a->sin_port = htons(static_cast<uint16_t>(port));
    len = sizeof *a;
  }
  int fd = ::socket(ss.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int one = 1;
  // No SO_REUSEADDR or SO_REUSEPORT: no other socket may share the port.
  if ((v6 && ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one) != 0) ||
      ::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0 || ::listen(fd, SOMAXCONN) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

int LocalPort(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return 0;
  if (ss.ss_family == AF_INET) return ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
  if (ss.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
  return 0;
}

std::optional<RequestHead> ParseRequestHead(std::string_view head) {
  constexpr auto npos = std::string_view::npos;
  std::vector<std::string_view> lines;
  while (!head.empty()) {
    size_t nl = head.find('\n');
    std::string_view line = head.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) break;
    lines.push_back(line);
    head.remove_prefix(nl == npos ? head.size() : nl + 1);
  }
  if (lines.empty()) return std::nullopt;

  std::string_view first = lines[0];
  size_t sp1 = first.find(' ');
  size_t sp2 = sp1 == npos ? sp1 : first.find(' ', sp1 + 1);
  if (sp1 == 0 || sp2 == npos || sp2 == sp1 + 1 || first.find(' ', sp2 + 1) != npos) return std::nullopt;
  RequestHead r;
  r.method = first.substr(0, sp1);
  r.target = first.substr(sp1 + 1, sp2 - sp1 - 1);
  r.version = first.substr(sp2 + 1);
  if (r.version != "HTTP/1.1" && r.version != "HTTP/1.0") return std::nullopt;

  for (size_t i = 1; i < lines.size(); ++i) {
    std::string_view l = lines[i];
    size_t colon = l.find(':');
    // A continuation line, a line without a name, or blanks in the name.
    if (l.front() == ' ' || l.front() == '\t' || colon == 0 || colon == npos ||
        l.substr(0, colon).find_first_of(" \t") != npos) {
      return std::nullopt;
    }
    if (EqualFold(l.substr(0, colon), "Host")) {
      ++r.hosts;
      r.host = TrimOWS(l.substr(colon + 1));
    }
  }
  return r;
}

}  // namespace zelvo::net
