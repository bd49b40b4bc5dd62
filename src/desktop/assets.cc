// The asset server: non-blocking sockets under one poll loop, in the manner
// of the sign-in listener. Each connection reads into a buffer no larger
// than the head limit and has one deadline for its request and one for its
// answer; answers point into the files in memory, so no client can hold
// memory, the serving thread or another request's turn.
#include "desktop/assets.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <climits>
#include <optional>
#include <system_error>
#include <utility>

#include "base/strings.h"
#include <vector>

namespace zelvo::desktop {

namespace {

using Clock = std::chrono::steady_clock;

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

constexpr std::string_view kSecurityHeaders =
    "X-Content-Type-Options: nosniff\r\n"
    "Referrer-Policy: no-referrer\r\n"
    "Cache-Control: no-store\r\n";

struct conn {
  enum class phase { reading, writing, lingering };
  int fd = -1;
  uint64_t seq = 0;  // order of acceptance
  phase ph = phase::reading;
  Clock::time_point deadline;
  std::string in;         // the request so far, never more than kMaxAssetHeadBytes
  size_t scanned = 0;     // bytes of `in` known not to end the head
  std::string head;       // the answer's status line and headers
  std::string_view body;  // the answer's body: a file in memory, or a text below
  size_t sent = 0;        // of head, then body
  size_t drained = 0;
};

void closeConn(conn& c) {
  if (c.fd >= 0) ::close(c.fd);
  c.fd = -1;
  c.in.clear();
  c.in.shrink_to_fit();
}

bool retryLater(int e) { return e == EAGAIN || e == EWOULDBLOCK; }

struct reply {
  int status = 0;
  std::string_view reason, type, body;
  bool bodyless = false;    // HEAD: the headers of the body, without it
  std::string_view extra;  // more header lines, each ending in CRLF
};

std::string headOf(const reply& r) {
  std::string s = "HTTP/1.1 " + std::to_string(r.status) + " ";
  s += r.reason;
  s += "\r\nContent-Security-Policy: ";
  s += kContentSecurityPolicy;
  s += "\r\n";
  s += kSecurityHeaders;
  s += r.extra;
  s += "Content-Type: ";
  s += r.type;
  s += "\r\nContent-Length: " + std::to_string(r.body.size()) + "\r\nConnection: close\r\n\r\n";
  return s;
}

reply refusal(int status, std::string_view reason) { return {status, reason, "text/plain; charset=utf-8", reason}; }

// A path of the tree: no empty, "." or ".." segment, no backslash, no NUL.
bool plainPath(std::string_view p) {
  if (p.empty() || p.find('\\') != std::string_view::npos || p.find('\0') != std::string_view::npos) return false;
  size_t start = 0;
  while (start <= p.size()) {
    size_t end = p.find('/', start);
    if (end == std::string_view::npos) end = p.size();
    std::string_view seg = p.substr(start, end - start);
    if (seg.empty() || seg == "." || seg == "..") return false;
    start = end + 1;
  }
  return true;
}

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Percent-decoding of a path; nullopt for a "%" without two hex digits.
std::optional<std::string> unescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out += s[i];
      continue;
    }
    if (i + 2 >= s.size() || hexDigit(s[i + 1]) < 0 || hexDigit(s[i + 2]) < 0) return std::nullopt;
    out += static_cast<char>(hexDigit(s[i + 1]) * 16 + hexDigit(s[i + 2]));
    i += 2;
  }
  return out;
}

// Just past the empty line that ends the head, or npos. Lines may end in
// CRLF or in LF alone. Starts looking at `from`.
size_t headEnd(std::string_view in, size_t from) {
  for (size_t i = in.find('\n', from); i != std::string_view::npos; i = in.find('\n', i + 1)) {
    if (i + 1 < in.size() && in[i + 1] == '\n') return i + 2;
    if (i + 2 < in.size() && in[i + 1] == '\r' && in[i + 2] == '\n') return i + 3;
  }
  return std::string_view::npos;
}

}  // namespace

std::string_view MediaType(std::string_view path) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 12> types{{
      {".html", "text/html; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".json", "application/json"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".ico", "image/x-icon"},
      {".woff2", "font/woff2"},
      {".txt", "text/plain; charset=utf-8"},
      {".webp", "image/webp"},
      {".map", "application/json"},
  }};
  for (const auto& [ext, type] : types) {
    if (path.ends_with(ext)) return type;
  }
  return "application/octet-stream";
}

struct AssetServer::loop {
  FileTree tree;
  std::map<std::string, std::string> extra;
  AssetLimits limits;
  std::string host;  // "127.0.0.1:<port>"
  int sock = -1;
  int wake = -1;  // an eventfd that Stop writes
  std::atomic<bool> stopping{false};

  // Owned by the serving thread.
  std::vector<conn> conns;
  uint64_t nextSeq = 0;

  ~loop() {
    for (auto& c : conns) closeConn(c);
    if (sock >= 0) ::close(sock);
    if (wake >= 0) ::close(wake);
  }

  void run();
  reply respond(std::string_view block) const;
  void serve(conn& c);
  void readRequest(conn& c);
  void startAnswer(conn& c, const reply& r);
  void writeAnswer(conn& c);
  void drain(conn& c);
  bool acceptNew();
  bool evict();
  void sweep() {
    std::erase_if(conns, [](const conn& c) { return c.fd < 0; });
  }
};

// The answer to one complete head. Every refusal is decided from the head
// alone: a body that follows is never read into memory.
reply AssetServer::loop::respond(std::string_view block) const {
  std::vector<std::string_view> lines;
  while (!block.empty()) {
    size_t nl = block.find('\n');
    std::string_view line = block.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) break;
    lines.push_back(line);
    block.remove_prefix(nl == std::string_view::npos ? block.size() : nl + 1);
  }
  const reply bad = refusal(400, "Bad Request");
  if (lines.empty()) return bad;
  std::string_view first = lines[0];
  constexpr auto npos = std::string_view::npos;
  size_t sp1 = first.find(' ');
  size_t sp2 = sp1 == npos ? sp1 : first.find(' ', sp1 + 1);
  if (sp1 == 0 || sp2 == npos || sp2 == sp1 + 1 || first.find(' ', sp2 + 1) != npos) return bad;
  std::string_view method = first.substr(0, sp1);
  std::string_view target = first.substr(sp1 + 1, sp2 - sp1 - 1);
  std::string_view version = first.substr(sp2 + 1);
  if (version != "HTTP/1.1" && version != "HTTP/1.0") return bad;

  std::string_view hostValue;
  int hosts = 0;
  for (size_t i = 1; i < lines.size(); ++i) {
    std::string_view l = lines[i];
    size_t colon = l.find(':');
    // A continuation line, a line without a name, or blanks in the name.
    if (l.front() == ' ' || l.front() == '\t' || colon == 0 || colon == npos ||
        l.substr(0, colon).find_first_of(" \t") != npos) {
      return bad;
    }
    if (EqualFold(l.substr(0, colon), "Host")) {
      ++hosts;
      hostValue = TrimOWS(l.substr(colon + 1));
    }
  }
  // Only our own address: a page elsewhere that makes the browser ask here
  // carries its own Host (DNS rebinding), and none at all is no better.
  if (hosts != 1 || hostValue != host) return refusal(421, "Misdirected Request");
  if (method != "GET" && method != "HEAD") {
    reply r = refusal(405, "Method Not Allowed");
    r.extra = "Allow: GET, HEAD\r\n";
    return r;
  }
  target = target.substr(0, target.find('?'));
  auto path = unescape(target);
  if (!path) return refusal(404, "Not Found");
  std::string_view p = *path;
  if (p == "/") p = "/index.html";
  if (!p.starts_with("/") || !plainPath(p.substr(1))) return refusal(404, "Not Found");
  const std::string rel(p.substr(1));
  reply r;
  if (auto it = extra.find(rel); it != extra.end()) {
    r = {200, "OK", MediaType(rel), it->second};
  } else if (const FileTreeEntry* f = tree.File(rel)) {
    r = {200, "OK", MediaType(rel), f->data};
  } else {
    return refusal(404, "Not Found");
  }
  r.bodyless = method == "HEAD";
  return r;
}

void AssetServer::loop::run() {
  std::vector<pollfd> fds;
  Clock::time_point acceptPausedUntil{};
  while (!stopping.load()) {
    auto now = Clock::now();
    for (auto& c : conns) {
      if (c.deadline <= now) closeConn(c);
    }
    sweep();

    fds.clear();
    fds.push_back({wake, POLLIN, 0});
    const bool accepting = now >= acceptPausedUntil;
    if (accepting) fds.push_back({sock, POLLIN, 0});
    const size_t firstConn = fds.size();
    Clock::time_point next = accepting ? Clock::time_point::max() : acceptPausedUntil;
    for (const auto& c : conns) {
      fds.push_back({c.fd, static_cast<short>(c.ph == conn::phase::writing ? POLLOUT : POLLIN), 0});
      next = std::min(next, c.deadline);
    }
    int timeout = -1;
    if (next != Clock::time_point::max()) {
      auto ms = std::chrono::ceil<std::chrono::milliseconds>(next - now).count();
      timeout = static_cast<int>(std::clamp<int64_t>(ms, 0, INT_MAX));
    }
    if (::poll(fds.data(), fds.size(), timeout) < 0) {
      if (errno == EINTR || errno == ENOMEM) continue;
      break;
    }
    if (fds[0].revents) break;  // Stop
    // Connections first: a newcomer may push one of them out.
    for (size_t i = 0; i < conns.size(); ++i) {
      if (fds[firstConn + i].revents) serve(conns[i]);
    }
    sweep();
    if (accepting && (fds[1].revents & POLLIN) && !acceptNew()) acceptPausedUntil = Clock::now() + kAcceptPause;
  }
  // Quitting: nothing a client sends or fails to read is waited for.
  for (auto& c : conns) closeConn(c);
  conns.clear();
  ::close(sock);
  sock = -1;
}

void AssetServer::loop::serve(conn& c) {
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

void AssetServer::loop::readRequest(conn& c) {
  while (c.fd >= 0 && c.ph == conn::phase::reading) {
    size_t room = kMaxAssetHeadBytes - c.in.size();
    if (room == 0) return startAnswer(c, refusal(431, "Request Header Fields Too Large"));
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
    size_t end = headEnd(c.in, c.scanned);
    if (end != std::string::npos) {
      reply r = respond(std::string_view(c.in).substr(0, end));
      c.in.clear();
      c.in.shrink_to_fit();
      return startAnswer(c, r);
    }
    // The last two bytes may begin the end of the head.
    c.scanned = c.in.size() >= 2 ? c.in.size() - 2 : 0;
  }
}

void AssetServer::loop::startAnswer(conn& c, const reply& r) {
  c.head = headOf(r);
  c.body = r.bodyless ? std::string_view() : r.body;
  c.sent = 0;
  c.ph = conn::phase::writing;
  c.deadline = Clock::now() + limits.write;
  writeAnswer(c);
}

void AssetServer::loop::writeAnswer(conn& c) {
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
      if (!retryLater(errno)) closeConn(c);
      return;
    }
    c.sent += static_cast<size_t>(w);
  }
  if (c.fd < 0) return;
  c.head.clear();
  c.head.shrink_to_fit();
  ::shutdown(c.fd, SHUT_WR);
  c.ph = conn::phase::lingering;
  c.deadline = Clock::now() + kLinger;
  c.drained = 0;
  drain(c);
}

void AssetServer::loop::drain(conn& c) {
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

// Accepts what is waiting, up to a few per turn. False when the process
// has no descriptor left and none of ours could be given up.
bool AssetServer::loop::acceptNew() {
  for (int i = 0; i < kAcceptsPerTurn; ++i) {
    int fd = ::accept4(sock, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      if (retryLater(errno)) return true;
      // EMFILE, ENFILE, ENOBUFS, ENOMEM: make room, and pause if none can be made.
      return evict();
    }
    if (conns.size() >= kMaxAssetConnections && !evict()) {
      ::close(fd);
      continue;
    }
    conn n;
    n.fd = fd;
    n.seq = nextSeq++;
    n.deadline = Clock::now() + limits.request;
    conns.push_back(std::move(n));
  }
  return true;
}

// Closes the connection that matters least: one past its answer, else the
// oldest still reading. One writing an answer is never pushed out.
bool AssetServer::loop::evict() {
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

Result<std::unique_ptr<AssetServer>> AssetServer::Start(FileTree tree, std::map<std::string, std::string> extra,
                                                        AssetLimits limits) {
  auto lp = std::make_shared<loop>();
  lp->tree = std::move(tree);
  lp->extra = std::move(extra);
  lp->limits = limits;
  const Err noPort = Err::New("de pagina kan niet worden aangeboden: geen vrije poort op 127.0.0.1");
  lp->sock = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (lp->sock < 0) return Fail(noPort);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof sa;
  // No SO_REUSEADDR or SO_REUSEPORT: no other socket may share the port.
  if (::bind(lp->sock, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(lp->sock, SOMAXCONN) != 0 ||
      ::getsockname(lp->sock, reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
    return Fail(noPort);
  }
  std::unique_ptr<AssetServer> s(new AssetServer());
  s->port_ = ntohs(sa.sin_port);
  lp->host = "127.0.0.1:" + std::to_string(s->port_);
  lp->wake = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (lp->wake < 0) {
    return Fail(Err::New("de pagina kan niet worden aangeboden: " +
                         std::error_code(errno, std::generic_category()).message()));
  }
  try {
    s->thread_ = std::thread([lp] { lp->run(); });
  } catch (const std::system_error& e) {
    return Fail(Err::New(std::string("de pagina kan niet worden aangeboden: ") + e.what()));
  }
  s->loop_ = std::move(lp);
  return s;
}

AssetServer::~AssetServer() { Stop(); }

std::string AssetServer::Origin() const { return "http://127.0.0.1:" + std::to_string(port_); }

void AssetServer::Stop() {
  if (!thread_.joinable()) return;
  loop_->stopping.store(true);
  uint64_t one = 1;
  // The eventfd cannot be full after one write of 1; the loop also looks
  // at `stopping` on every turn.
  ssize_t n = ::write(loop_->wake, &one, sizeof one);
  (void)n;
  thread_.join();
}

}  // namespace zelvo::desktop
