// The sign-in listener: non-blocking sockets under one poll loop. Each
// connection reads into a buffer no larger than the header limit and has
// one deadline for its request and one for its answer, so that no client
// can hold memory, the serving thread or the browser's turn.
#include "auth/listener.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <vector>

#include "auth/internal.h"
#include "base/random.h"
#include "base/strings.h"

namespace zelvo::auth {

const Err ErrNoPort = Err::New("auth: geen poort op 127.0.0.1");

callback::~callback() {
  Wipe(code);
  Wipe(err);
}

struct listener::shared {
  std::string state;
  std::string hostName;  // "localhost:<port>"
  std::string hostIP;    // "127.0.0.1:<port>"

  std::mutex mu;
  std::condition_variable_any cv;
  std::optional<callback> result;  // guarded by mu

  ~shared() { Wipe(state); }
};

namespace {

using Clock = std::chrono::steady_clock;

// How long Close lets a request or an answer in progress finish.
constexpr auto kCloseGrace = std::chrono::seconds(2);
// After an answer, what the client still sends is read and dropped for a
// short while: closing a socket with unread input resets the connection,
// and the client might lose the answer. Bounded in bytes and in time.
constexpr size_t kLingerBytes = 64 << 10;
constexpr auto kLinger = std::chrono::seconds(2);
// Accepting stops after this many per turn, so that a flood of connections
// does not starve the reading of those already open.
constexpr int kAcceptsPerTurn = 16;
// When the process is out of descriptors and none of ours can go.
constexpr auto kAcceptPause = std::chrono::milliseconds(100);

struct conn {
  enum class phase { reading, writing, lingering };
  int fd = -1;
  uint64_t seq = 0;  // order of acceptance
  phase ph = phase::reading;
  Clock::time_point deadline;
  std::string in;       // the request so far, never more than kMaxHeaderBytes
  size_t scanned = 0;   // bytes of `in` known not to end the header block
  std::string out;      // the answer
  size_t sent = 0;
  size_t drained = 0;
};

void closeConn(conn& c) {
  if (c.fd >= 0) ::close(c.fd);
  c.fd = -1;
  Wipe(c.in);  // it may hold the redirect's code
  c.in.clear();
}

bool retryLater(int e) { return e == EAGAIN || e == EWOULDBLOCK; }

std::string answer(int status, std::string_view reason, std::string_view type, std::string_view body,
                   std::string_view extraHeaders = {}) {
  std::string s = "HTTP/1.1 " + std::to_string(status) + " ";
  s += reason;
  s += "\r\n";
  s += extraHeaders;
  s += "Content-Type: ";
  s += type;
  s += "\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n";
  s += body;
  return s;
}

std::string plain(int status, std::string_view reason, std::string_view body) {
  return answer(status, reason, "text/plain; charset=utf-8", body);
}

std::string notFound() { return plain(404, "Not Found", "404 page not found"); }
std::string badRequest() { return plain(400, "Bad Request", "400 Bad Request"); }
std::string tooLarge() {
  return plain(431, "Request Header Fields Too Large", "431 Request Header Fields Too Large");
}

std::string page(bool ok) {
  std::string body = "<!doctype html><html lang=\"nl\"><meta charset=\"utf-8\"><title>Zelvo</title><p>";
  body += ok ? kPageSuccess : kPageFailure;
  body += "</p></html>";
  return answer(200, "OK", "text/html; charset=utf-8", body,
                "Cache-Control: no-store\r\n"
                "Referrer-Policy: no-referrer\r\n"
                "X-Content-Type-Options: nosniff\r\n"
                "Content-Security-Policy: default-src 'none'; frame-ancestors 'none'\r\n");
}

// Just past the empty line that ends the header block, or npos. Lines may
// end in CRLF or in LF alone. Starts looking at `from`.
size_t headerEnd(std::string_view in, size_t from) {
  for (size_t i = in.find('\n', from); i != std::string_view::npos; i = in.find('\n', i + 1)) {
    if (i + 1 < in.size() && in[i + 1] == '\n') return i + 2;
    if (i + 2 < in.size() && in[i + 1] == '\r' && in[i + 2] == '\n') return i + 3;
  }
  return std::string_view::npos;
}

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Form decoding of one query component: "+" is a blank, %XX a byte; a "%"
// without two hex digits stays as it is.
std::string decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%' && i + 2 < s.size() && hexDigit(s[i + 1]) >= 0 && hexDigit(s[i + 2]) >= 0) {
      out += static_cast<char>(hexDigit(s[i + 1]) * 16 + hexDigit(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// The first value of `key` in a query, or "".
std::string param(std::string_view query, std::string_view key) {
  while (!query.empty()) {
    size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    size_t eq = pair.find('=');
    if (decode(pair.substr(0, eq)) == key) return eq == std::string_view::npos ? "" : decode(pair.substr(eq + 1));
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return {};
}

struct reply {
  std::string out;
  std::optional<callback> result;  // set for the one accepted redirect
};

// The answer to one complete header block.
reply respond(listener::shared& sh, bool& answered, std::string_view block) {
  std::vector<std::string_view> lines;
  while (!block.empty()) {
    size_t nl = block.find('\n');
    std::string_view line = block.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) break;
    lines.push_back(line);
    block.remove_prefix(nl == std::string_view::npos ? block.size() : nl + 1);
  }
  if (lines.empty()) return {badRequest(), {}};

  std::string_view first = lines[0];
  size_t sp1 = first.find(' ');
  size_t sp2 = sp1 == std::string_view::npos ? sp1 : first.find(' ', sp1 + 1);
  constexpr auto npos = std::string_view::npos;
  if (sp1 == 0 || sp2 == npos || sp2 == sp1 + 1 || first.find(' ', sp2 + 1) != npos) {
    return {badRequest(), {}};
  }
  std::string_view method = first.substr(0, sp1);
  std::string_view target = first.substr(sp1 + 1, sp2 - sp1 - 1);
  std::string_view version = first.substr(sp2 + 1);
  if (version != "HTTP/1.1" && version != "HTTP/1.0") return {badRequest(), {}};

  std::string_view host;
  int hosts = 0;
  for (size_t i = 1; i < lines.size(); ++i) {
    std::string_view l = lines[i];
    size_t colon = l.find(':');
    // A continuation line, a line without a name, or blanks in the name.
    if (l.front() == ' ' || l.front() == '\t' || colon == 0 || colon == std::string_view::npos ||
        l.substr(0, colon).find_first_of(" \t") != std::string_view::npos) {
      return {badRequest(), {}};
    }
    if (EqualFold(l.substr(0, colon), "Host")) {
      ++hosts;
      host = TrimOWS(l.substr(colon + 1));
    }
  }

  target = target.substr(0, target.find('#'));
  size_t q = target.find('?');
  std::string_view path = target.substr(0, q);
  std::string_view query = q == std::string_view::npos ? std::string_view() : target.substr(q + 1);
  // Only the exact loopback names: a page on another origin that makes the
  // browser send a request here carries its own Host (DNS rebinding).
  bool accepted = hosts == 1 && (host == sh.hostName || host == sh.hostIP) && method == "GET" && path == "/";
  if (accepted) {
    std::string state = param(query, "state");
    accepted = constantTimeEqual(state, sh.state);
    Wipe(state);
  }
  if (!accepted || answered) return {notFound(), {}};
  answered = true;
  callback cb{param(query, "code"), param(query, "error")};
  if (cb.code.empty() && cb.err.empty()) cb.err = "invalid_response";
  bool ok = cb.err.empty();
  return {page(ok), std::move(cb)};
}

}  // namespace

struct listener::loop {
  std::shared_ptr<shared> sh;
  ListenerLimits limits;
  int sockets[2] = {-1, -1};  // 127.0.0.1 and [::1]
  int wake = -1;              // an eventfd that Close writes
  std::atomic<bool> stopping{false};

  // Owned by the serving thread.
  std::vector<conn> conns;
  uint64_t nextSeq = 0;
  bool answered = false;  // the once-only guard

  ~loop() {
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

  void run();
  void serve(conn& c);
  void readRequest(conn& c);
  void startAnswer(conn& c, reply r);
  void writeAnswer(conn& c);
  void drain(conn& c);
  bool acceptFrom(int fd);
  bool evict();
  void sweep() {
    std::erase_if(conns, [](const conn& c) { return c.fd < 0; });
  }
};

void listener::loop::run() {
  std::vector<pollfd> fds;
  std::optional<Clock::time_point> closingUntil;
  Clock::time_point acceptPausedUntil{};
  while (true) {
    auto now = Clock::now();
    if (stopping.load() && !closingUntil) {
      closingUntil = now + kCloseGrace;
      closeSockets();
      // A connection that has not begun a request has nothing to finish.
      for (auto& c : conns) {
        if (c.ph == conn::phase::reading && c.in.empty()) closeConn(c);
      }
    }
    for (auto& c : conns) {
      if (c.deadline <= now) closeConn(c);
    }
    sweep();
    if (closingUntil && (conns.empty() || now >= *closingUntil)) break;

    fds.clear();
    fds.push_back({wake, POLLIN, 0});
    bool accepting = !closingUntil && now >= acceptPausedUntil;
    size_t firstSocket = fds.size();
    if (accepting) {
      for (int fd : sockets) {
        if (fd >= 0) fds.push_back({fd, POLLIN, 0});
      }
    }
    size_t firstConn = fds.size();
    Clock::time_point next = Clock::time_point::max();
    for (const auto& c : conns) {
      fds.push_back({c.fd, static_cast<short>(c.ph == conn::phase::writing ? POLLOUT : POLLIN), 0});
      next = std::min(next, c.deadline);
    }
    if (closingUntil) next = std::min(next, *closingUntil);
    if (!accepting && !closingUntil) next = std::min(next, acceptPausedUntil);
    int timeout = -1;
    if (next != Clock::time_point::max()) {
      auto ms = std::chrono::ceil<std::chrono::milliseconds>(next - now).count();
      timeout = static_cast<int>(std::clamp<int64_t>(ms, 0, INT_MAX));
    }

    if (::poll(fds.data(), fds.size(), timeout) < 0) {
      if (errno == EINTR || errno == ENOMEM) continue;
      break;
    }
    if (fds[0].revents) {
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
      if ((fds[i].revents & POLLIN) && !acceptFrom(fds[i].fd)) acceptPausedUntil = Clock::now() + kAcceptPause;
    }
  }
  for (auto& c : conns) closeConn(c);
  conns.clear();
  closeSockets();
}

void listener::loop::serve(conn& c) {
  switch (c.ph) {
    case conn::phase::reading:
      readRequest(c);
      break;
    case conn::phase::writing:
      writeAnswer(c);
      break;
    case conn::phase::lingering:
      drain(c);
      break;
  }
}

void listener::loop::readRequest(conn& c) {
  while (c.fd >= 0 && c.ph == conn::phase::reading) {
    size_t room = kMaxHeaderBytes - c.in.size();
    if (room == 0) return startAnswer(c, {tooLarge(), {}});
    // Straight into the connection's buffer, so that the code is in one place to wipe.
    size_t have = c.in.size();
    c.in.resize(have + std::min<size_t>(room, 4096));
    ssize_t n = ::recv(c.fd, c.in.data() + have, c.in.size() - have, 0);
    c.in.resize(have + static_cast<size_t>(std::max<ssize_t>(n, 0)));
    if (n == 0) return closeConn(c);  // the client gave up
    if (n < 0) {
      if (errno == EINTR) continue;
      if (!retryLater(errno)) closeConn(c);
      return;
    }
    size_t end = headerEnd(c.in, c.scanned);
    if (end != std::string::npos) {
      reply r = respond(*sh, answered, std::string_view(c.in).substr(0, end));
      Wipe(c.in);
      c.in.clear();
      return startAnswer(c, std::move(r));
    }
    // The last two bytes may begin the end of the block.
    c.scanned = c.in.size() >= 2 ? c.in.size() - 2 : 0;
  }
}

void listener::loop::startAnswer(conn& c, reply r) {
  c.out = std::move(r.out);
  c.sent = 0;
  c.ph = conn::phase::writing;
  c.deadline = Clock::now() + limits.write;
  writeAnswer(c);
  // The page is on its way before the sign-in goes on and closes us.
  if (r.result) {
    {
      std::lock_guard lk(sh->mu);
      sh->result.emplace(std::move(*r.result));
    }
    sh->cv.notify_all();
  }
}

void listener::loop::writeAnswer(conn& c) {
  while (c.fd >= 0 && c.sent < c.out.size()) {
    ssize_t n = ::send(c.fd, c.out.data() + c.sent, c.out.size() - c.sent, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (!retryLater(errno)) closeConn(c);
      return;
    }
    c.sent += static_cast<size_t>(n);
  }
  if (c.fd < 0) return;
  ::shutdown(c.fd, SHUT_WR);
  c.ph = conn::phase::lingering;
  c.deadline = Clock::now() + kLinger;
  c.drained = 0;
  drain(c);
}

void listener::loop::drain(conn& c) {
  char buf[4096];
  while (c.fd >= 0) {
    ssize_t n = ::recv(c.fd, buf, sizeof buf, 0);
    if (n == 0) return closeConn(c);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (!retryLater(errno)) closeConn(c);
      return;
    }
    c.drained += static_cast<size_t>(n);
    if (c.drained >= kLingerBytes) return closeConn(c);
  }
}

// Accepts what is waiting on `fd`, up to a few per turn. False when the
// process has no descriptor left and none of ours could be given up.
bool listener::loop::acceptFrom(int fd) {
  for (int i = 0; i < kAcceptsPerTurn; ++i) {
    int c = ::accept4(fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (c < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      if (retryLater(errno)) return true;
      return evict();  // EMFILE, ENFILE, ENOBUFS, ENOMEM: make room for the next turn
    }
    if (conns.size() >= kMaxConnections && !evict()) {
      ::close(c);
      continue;
    }
    conn n;
    n.fd = c;
    n.seq = nextSeq++;
    n.deadline = Clock::now() + limits.request;
    conns.push_back(std::move(n));
  }
  return true;
}

// Closes the connection that matters least: one past its answer, else the
// oldest still reading. One writing an answer is never pushed out.
bool listener::loop::evict() {
  auto pick = [&](conn::phase ph) {
    auto best = conns.end();
    for (auto it = conns.begin(); it != conns.end(); ++it) {
      if (it->fd >= 0 && it->ph == ph && (best == conns.end() || it->seq < best->seq)) best = it;
    }
    return best;
  };
  auto victim = pick(conn::phase::lingering);
  if (victim == conns.end()) victim = pick(conn::phase::reading);
  if (victim == conns.end()) return false;
  closeConn(*victim);
  conns.erase(victim);
  return true;
}

namespace {

int listenOn(const sockaddr* a, socklen_t len, bool v6only) {
  int fd = ::socket(a->sa_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int one = 1;
  // No SO_REUSEADDR or SO_REUSEPORT: no other socket may share the port.
  if ((v6only && ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one) != 0) || ::bind(fd, a, len) != 0 ||
      ::listen(fd, SOMAXCONN) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

Result<std::unique_ptr<listener>> listener::Open(std::string state, ListenerLimits limits) {
  std::unique_ptr<listener> l(new listener());
  l->sh_ = std::make_shared<shared>();
  l->sh_->state = std::move(state);
  auto lp = std::make_shared<loop>();
  lp->sh = l->sh_;
  lp->limits = limits;

  sockaddr_in v4{};
  v4.sin_family = AF_INET;
  v4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  lp->sockets[0] = listenOn(reinterpret_cast<sockaddr*>(&v4), sizeof v4, false);
  socklen_t len = sizeof v4;
  if (lp->sockets[0] < 0 || ::getsockname(lp->sockets[0], reinterpret_cast<sockaddr*>(&v4), &len) != 0) {
    return Fail(ErrNoPort);
  }
  int port = ntohs(v4.sin_port);
  l->port_ = port;
  l->sh_->hostName = "localhost:" + std::to_string(port);
  l->sh_->hostIP = "127.0.0.1:" + std::to_string(port);
  // "localhost" may resolve to ::1 first; without IPv6 the browser falls back to IPv4.
  sockaddr_in6 v6{};
  v6.sin6_family = AF_INET6;
  v6.sin6_addr = in6addr_loopback;
  v6.sin6_port = htons(static_cast<uint16_t>(port));
  lp->sockets[1] = listenOn(reinterpret_cast<sockaddr*>(&v6), sizeof v6, true);

  lp->wake = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (lp->wake < 0) {
    return Fail(Wrap("auth: luisteraar", Err::New(std::error_code(errno, std::generic_category()).message())));
  }
  try {
    l->th_ = std::thread([lp] { lp->run(); });
  } catch (const std::system_error& e) {
    return Fail(Wrap("auth: luisteraar", Err::New(e.what())));
  }
  l->loop_ = std::move(lp);
  return l;
}

std::optional<callback> listener::Wait(const Context& ctx) {
  std::unique_lock lk(sh_->mu);
  if (!ctx.Wait(sh_->cv, lk, [&] { return sh_->result.has_value(); })) return std::nullopt;
  callback cb = std::move(*sh_->result);
  sh_->result.reset();
  return cb;
}

void listener::Close() {
  if (!th_.joinable()) return;
  loop_->stopping.store(true);
  uint64_t one = 1;
  // The eventfd cannot be full after one write of 1; the loop also looks
  // at `stopping` on every turn.
  ssize_t n = ::write(loop_->wake, &one, sizeof one);
  (void)n;
  th_.join();
}

}  // namespace zelvo::auth
