#include "desktop/assets.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <map>
#include <string>

#include <gtest/gtest.h>

namespace zelvo::desktop {
namespace {

struct Response {
  int status = 0;
  std::map<std::string, std::string> headers;  // names in lower case
  std::map<std::string, int> count;            // how often each name came
  std::string body;
};

// One raw request over loopback, so that what goes on the wire (Host,
// method, path) is exactly what the case says.
Response send(int port, const std::string& request) {
  Response r;
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  EXPECT_GE(fd, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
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

TEST(MediaType, ByExtension) {
  EXPECT_EQ(MediaType("a/b.svg"), "image/svg+xml");
  EXPECT_EQ(MediaType("favicon.ico"), "image/x-icon");
  EXPECT_EQ(MediaType("x.png"), "image/png");
  EXPECT_EQ(MediaType("noextension"), "application/octet-stream");
  EXPECT_EQ(MediaType("x.js.txt"), "text/plain; charset=utf-8");
}

}  // namespace
}  // namespace zelvo::desktop
