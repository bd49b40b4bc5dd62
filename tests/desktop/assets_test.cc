#include "desktop/assets.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <poll.h>

#include <atomic>
#include <chrono>
#include <future>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace zelvo::desktop {
namespace {

struct Response {
  int status = 0;
  std::map<std::string, std::string> headers;  // names in lower case
  std::map<std::string, int> count;            // how often each name came
  std::string body;
};

// A connected socket to the server. Reads give up after a minute, so that
// a connection the server wrongly keeps open fails the test instead of
// hanging it.
int dial(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  EXPECT_GE(fd, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  timeval tv{60, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return fd;
}

// What a read on a connection the client left idle says: "closed" when the
// server ended it, "open" when nothing is there yet.
std::string stateOf(int fd) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, 0) == 0) return "open";
  char c;
  ssize_t n = ::recv(fd, &c, 1, MSG_DONTWAIT);
  if (n == 0 || (n < 0 && errno == ECONNRESET)) return "closed";
  return n > 0 ? "sent a byte" : std::string("error ") + std::strerror(errno);
}

// One raw request over loopback, so that what goes on the wire (Host,
// method, path) is exactly what the case says.
Response send(int port, const std::string& request) {
  Response r;
  int fd = dial(port);
  EXPECT_EQ(::write(fd, request.data(), request.size()), static_cast<ssize_t>(request.size()));
  std::string raw;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) raw.append(buf, static_cast<size_t>(n));
  ::close(fd);
  size_t end = raw.find("\r\n\r\n");
  if (end == std::string::npos) return r;
  std::string head = raw.substr(0, end);
  r.body = raw.substr(end + 4);
  size_t line = head.find("\r\n");
  r.status = std::stoi(head.substr(9, 3));
  while (line != std::string::npos) {
    size_t next = head.find("\r\n", line + 2);
    std::string h = head.substr(line + 2, next == std::string::npos ? std::string::npos : next - line - 2);
    size_t colon = h.find(':');
    if (colon != std::string::npos) {
      std::string name = h.substr(0, colon);
      for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      std::string value = h.substr(colon + 1);
      value.erase(0, value.find_first_not_of(' '));
      r.headers[name] = value;
      r.count[name]++;
    }
    line = next;
  }
  return r;
}

class AssetServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    FileTree tree{{{"index.html", false, "<!doctype html><title>Zelvo</title>"},
                   {"js", true, {}},
                   {"js/main.js", false, "export {};"},
                   {"style.css", false, "body{}"}}};
    auto s = AssetServer::Start(tree, {{"qwebchannel.js", "var QWebChannel;"}});
    ASSERT_TRUE(s) << s.error().Text();
    srv = std::move(*s);
    host = "127.0.0.1:" + std::to_string(srv->Port());
  }
  Response get(const std::string& method, const std::string& path, const std::string& hostHeader) {
    return send(srv->Port(), method + " " + path + " HTTP/1.1\r\nHost: " + hostHeader + "\r\n\r\n");
  }
  std::unique_ptr<AssetServer> srv;
  std::string host;
};

void expectSecurityHeaders(const Response& r, const std::string& what) {
  for (const char* h : {"content-security-policy", "x-content-type-options", "referrer-policy", "cache-control"}) {
    EXPECT_EQ(r.count.count(h) ? r.count.at(h) : 0, 1) << h << " once on " << what;
  }
  EXPECT_EQ(r.headers.count("content-security-policy") ? r.headers.at("content-security-policy") : "",
            std::string(kContentSecurityPolicy))
      << what;
  EXPECT_EQ(r.headers.count("x-content-type-options") ? r.headers.at("x-content-type-options") : "", "nosniff") << what;
  EXPECT_EQ(r.headers.count("referrer-policy") ? r.headers.at("referrer-policy") : "", "no-referrer") << what;
  EXPECT_EQ(r.headers.count("cache-control") ? r.headers.at("cache-control") : "", "no-store") << what;
}

TEST_F(AssetServerTest, AnswersItsFilesAndRefusesEverythingElseAlwaysWithTheHeaders) {
  struct Case {
    std::string method, path, host;
    int status;
    std::string body;  // checked when not empty
    std::string type;  // checked when not empty
  };
  const Case cases[] = {
      {"GET", "/", host, 200, "<!doctype html><title>Zelvo</title>", "text/html; charset=utf-8"},
      {"GET", "/index.html", host, 200, "<!doctype html><title>Zelvo</title>", ""},
      {"GET", "/js/main.js", host, 200, "export {};", "text/javascript; charset=utf-8"},
      {"GET", "/style.css", host, 200, "body{}", "text/css; charset=utf-8"},
      {"GET", "/qwebchannel.js", host, 200, "var QWebChannel;", "text/javascript; charset=utf-8"},
      {"GET", "/js", host, 404, "", ""},  // a folder is not a file
      {"GET", "/missing.html", host, 404, "", ""},
      {"GET", "/js/../index.html", host, 404, "", ""},
      {"GET", "/../../etc/passwd", host, 404, "", ""},
      {"GET", "/%2e%2e/%2e%2e/etc/passwd", host, 404, "", ""},
      {"GET", "//etc/passwd", host, 404, "", ""},
      {"GET", "/js/./main.js", host, 404, "", ""},
      {"GET", "/", "localhost:" + std::to_string(srv->Port()), 421, "", ""},
      {"GET", "/", "127.0.0.1", 421, "", ""},
      {"GET", "/", "evil.example", 421, "", ""},
      {"POST", "/", host, 405, "", ""},
      {"PUT", "/index.html", host, 405, "", ""},
      {"DELETE", "/index.html", host, 405, "", ""},
      {"OPTIONS", "/", host, 405, "", ""},
  };
  for (const auto& c : cases) {
    const std::string what = c.method + " " + c.path + " Host " + c.host;
    Response r = get(c.method, c.path, c.host);
    EXPECT_EQ(r.status, c.status) << what;
    expectSecurityHeaders(r, what);
    if (!c.body.empty()) {
      EXPECT_EQ(r.body, c.body) << what;
    }
    if (!c.type.empty()) {
      EXPECT_EQ(r.headers["content-type"], c.type) << what;
    }
  }
}

TEST_F(AssetServerTest, HeadGivesTheHeadersWithoutTheBody) {
  Response r = get("HEAD", "/js/main.js", host);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "");
  EXPECT_EQ(r.headers["content-length"], "10");
  expectSecurityHeaders(r, "HEAD");
}

TEST_F(AssetServerTest, AMissingHostHeaderIsRefused) {
  Response r = send(srv->Port(), "GET / HTTP/1.0\r\n\r\n");
  EXPECT_EQ(r.status, 421);
  expectSecurityHeaders(r, "HTTP/1.0 without Host");
}

TEST_F(AssetServerTest, ConnectionsAreNotKeptOpenSoThatStopIsQuick) {
  // An idle kept-alive connection would hold up Stop at quit; the server
  // ends each connection after its answer. (`send` reads to the end, so a
  // kept-open connection would not return at all.)
  Response r = get("GET", "/", host);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.headers["connection"], "close");
  srv->Stop();
  srv->Stop();  // twice is harmless
}

// A head past the limit is answered at once, without being kept: a header
// line of 40 KiB gets 431, with the page's headers like every answer.
TEST_F(AssetServerTest, AHeadPastTheLimitIsRefused) {
  const std::string line(40 << 10, 'a');
  Response r = send(srv->Port(), "GET / HTTP/1.1\r\nHost: " + host + "\r\nX-Long: " + line + "\r\n\r\n");
  EXPECT_EQ(r.status, 431);
  expectSecurityHeaders(r, "a head past the limit");
  // A head just within it is still served.
  const std::string fits(kMaxAssetHeadBytes - 200, 'a');
  Response ok = send(srv->Port(), "GET / HTTP/1.1\r\nHost: " + host + "\r\nX-Long: " + fits + "\r\n\r\n");
  EXPECT_EQ(ok.status, 200);
}

// A connection gets one time limit for its whole request, however it drips.
TEST(AssetServerLimits, ARequestThatDoesNotEndInTimeIsClosed) {
  auto s = AssetServer::Start(FileTree{{{"index.html", false, "x"}}}, {}, {.request = std::chrono::milliseconds(200)});
  ASSERT_TRUE(s) << s.error().Text();
  int fd = dial((*s)->Port());
  timeval tv{0, 100000};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ASSERT_EQ(::write(fd, "GET / HT", 8), 8);
  // Dripping does not extend the limit; the server ends the connection
  // without an answer, and the read sees the end (or the minute runs out).
  std::string seen;
  char buf[256];
  ssize_t n;
  for (int i = 0; (n = ::recv(fd, buf, sizeof buf, 0)) < 0 && errno == EAGAIN && i < 600; ++i) {
    if (::send(fd, "T", 1, MSG_NOSIGNAL) != 1) break;
  }
  if (n > 0) seen.assign(buf, static_cast<size_t>(n));
  EXPECT_EQ(n, 0) << "the server answered or kept the connection: " << seen;
  ::close(fd);
}

// More connections than the cap: each newcomer pushes out the oldest not
// yet answered, and a request on a new connection is answered at once.
TEST(AssetServerLimits, TheOldestIdleConnectionMakesRoom) {
  auto s = AssetServer::Start(FileTree{{{"index.html", false, "x"}}}, {}, {.request = std::chrono::hours(1)});
  ASSERT_TRUE(s) << s.error().Text();
  const int port = (*s)->Port();
  std::vector<int> idle;
  for (size_t i = 0; i < kMaxAssetConnections; ++i) idle.push_back(dial(port));
  Response r = send(port, "GET / HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n");
  EXPECT_EQ(r.status, 200);
  // The first idle one went; the server accepts in order, so by the time
  // it answered, every earlier connection was in and the first was out.
  pollfd p{idle.front(), POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 60000), 1) << "the oldest idle connection is still open";
  EXPECT_EQ(stateOf(idle.front()), "closed");
  EXPECT_EQ(stateOf(idle.back()), "open");
  for (int fd : idle) ::close(fd);
}

// Stop closes connections in the middle of a request, so quitting never
// waits for a client, however actively it drips.
TEST(AssetServerLimits, StopClosesLiveConnections) {
  auto s = AssetServer::Start(FileTree{{{"index.html", false, "x"}}}, {}, {.request = std::chrono::hours(1)});
  ASSERT_TRUE(s) << s.error().Text();
  std::vector<int> drips;
  for (int i = 0; i < 20; ++i) {
    drips.push_back(dial((*s)->Port()));
    ASSERT_EQ(::write(drips.back(), "GET / HTTP/1.1\r\nX-A: ", 22), 22);
  }
  std::atomic<bool> stopped{false};
  std::thread dripper([&] {
    while (!stopped.load()) {
      for (int fd : drips) ::send(fd, "a", 1, MSG_NOSIGNAL | MSG_DONTWAIT);
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  auto done = std::async(std::launch::async, [&] { (*s)->Stop(); });
  const bool returned = done.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
  stopped.store(true);
  dripper.join();
  ASSERT_TRUE(returned) << "Stop still waits while 20 connections drip";
  for (int fd : drips) {
    char buf[64];
    ssize_t n;
    while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) {
    }
    EXPECT_TRUE(n == 0 || errno == ECONNRESET) << "a connection outlived Stop: " << std::strerror(errno);
    ::close(fd);
  }
}

TEST(MediaType, ByExtension) {
  EXPECT_EQ(MediaType("a/b.svg"), "image/svg+xml");
  EXPECT_EQ(MediaType("favicon.ico"), "image/x-icon");
  EXPECT_EQ(MediaType("x.png"), "image/png");
  EXPECT_EQ(MediaType("noextension"), "application/octet-stream");
  EXPECT_EQ(MediaType("x.js.txt"), "text/plain; charset=utf-8");
}

}  // namespace
}  // namespace zelvo::desktop
