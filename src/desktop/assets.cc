// The asset server: the rules of the bounded server for the page's files.
// The connection bounds are the server's; what is answered is decided here,
// and answers point into the files in memory.
#include "desktop/assets.h"

#include <unistd.h>

#include <array>
#include <optional>
#include <utility>
#include <vector>

#include "base/strings.h"

namespace zelvo::desktop {

namespace {

constexpr std::string_view kSecurityHeaders =
    "X-Content-Type-Options: nosniff\r\n"
    "Referrer-Policy: no-referrer\r\n"
    "Cache-Control: no-store\r\n";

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
  if (p.find('\\') != std::string_view::npos || p.find('\0') != std::string_view::npos) return false;
  return PlainSegments(p);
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

namespace {

// What the server answers from: the files, and its own address.
struct pageFiles {
  FileTree tree;
  std::map<std::string, std::string> extra;
  std::string host;  // "127.0.0.1:<port>"

  reply respond(std::string_view block) const;
};

// The answer to one complete head. Every refusal is decided from the head
// alone: a body that follows is never read into memory.
reply pageFiles::respond(std::string_view block) const {
  auto head = net::ParseRequestHead(block);
  if (!head) return refusal(400, "Bad Request");
  // Only our own address: a page elsewhere that makes the browser ask here
  // carries its own Host (DNS rebinding), and none at all is no better.
  if (head->hosts != 1 || head->host != host) return refusal(421, "Misdirected Request");
  if (head->method != "GET" && head->method != "HEAD") {
    reply r = refusal(405, "Method Not Allowed");
    r.extra = "Allow: GET, HEAD\r\n";
    return r;
  }
  std::string_view target = head->target;
  target = target.substr(0, target.find('?'));
  auto path = PercentDecode(target);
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
  r.bodyless = head->method == "HEAD";
  return r;
}

net::BoundedAnswer answerOf(const reply& r) { return {headOf(r), r.bodyless ? std::string_view() : r.body, {}}; }

}  // namespace

Result<std::unique_ptr<AssetServer>> AssetServer::Start(FileTree tree, std::map<std::string, std::string> extra,
                                                        AssetLimits limits) {
  const int sock = net::ListenLoopback(false, 0);
  const int port = sock < 0 ? 0 : net::LocalPort(sock);
  if (port == 0) {
    if (sock >= 0) ::close(sock);
    return Fail(Err::New("de pagina kan niet worden aangeboden: geen vrije poort op 127.0.0.1"));
  }
  auto files = std::make_shared<pageFiles>();
  files->tree = std::move(tree);
  files->extra = std::move(extra);
  files->host = "127.0.0.1:" + std::to_string(port);
  const reply tooLarge = refusal(431, "Request Header Fields Too Large");
  net::BoundedRules rules{
      .maxHeadBytes = kMaxAssetHeadBytes,
      .maxConnections = kMaxAssetConnections,
      .limits = limits,
      // Quitting never waits for a client.
      .stopGrace = std::chrono::milliseconds::zero(),
      .tooLarge = headOf(tooLarge) + std::string(tooLarge.body),
      // The answers point into `files`, which the function keeps.
      .respond = [files](std::string_view block) { return answerOf(files->respond(block)); },
  };
  auto server = net::BoundedServer::Start({sock}, std::move(rules));
  if (!server) return Fail(Wrap("de pagina kan niet worden aangeboden", server.error()));
  std::unique_ptr<AssetServer> s(new AssetServer());
  s->port_ = port;
  s->server_ = std::move(*server);
  return s;
}

AssetServer::~AssetServer() { Stop(); }

std::string AssetServer::Origin() const { return "http://127.0.0.1:" + std::to_string(port_); }

void AssetServer::Stop() {
  if (server_) server_->Stop();
}

}  // namespace zelvo::desktop
