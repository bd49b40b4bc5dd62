#include "desktop/assets.h"

#include <httplib.h>

#include <array>
#include <utility>

namespace zelvo::desktop {

namespace {

void securityHeaders(httplib::Response& res) {
  res.set_header("Content-Security-Policy", std::string(kContentSecurityPolicy));
  res.set_header("X-Content-Type-Options", "nosniff");
  res.set_header("Referrer-Policy", "no-referrer");
  res.set_header("Cache-Control", "no-store");
}

void refuse(httplib::Response& res, int status, const char* text) {
  res.status = status;
  res.set_content(text, "text/plain; charset=utf-8");
}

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

Result<std::unique_ptr<AssetServer>> AssetServer::Start(FileTree tree, std::map<std::string, std::string> extra) {
  std::unique_ptr<AssetServer> s(new AssetServer());
  s->tree_ = std::move(tree);
  s->extra_ = std::move(extra);
  s->srv_ = std::make_unique<httplib::Server>();
  httplib::Server& srv = *s->srv_;
  // One request per connection: an idle kept-alive connection would hold
  // up the server's stop at quit.
  srv.set_keep_alive_max_count(1);
  srv.set_keep_alive_timeout(1);
  srv.set_payload_max_length(64 * 1024);

  AssetServer* self = s.get();
  // Everything is answered here, before httplib's own routing, so that no
  // request reaches a default handler without the headers and checks.
  srv.set_pre_routing_handler([self](const httplib::Request& req, httplib::Response& res) {
    securityHeaders(res);
    const std::string host = "127.0.0.1:" + std::to_string(self->port_);
    if (req.get_header_value("Host") != host) {
      refuse(res, 421, "Misdirected Request");
      return httplib::Server::HandlerResponse::Handled;
    }
    if (req.method != "GET" && req.method != "HEAD") {
      res.set_header("Allow", "GET, HEAD");
      refuse(res, 405, "Method Not Allowed");
      return httplib::Server::HandlerResponse::Handled;
    }
    std::string_view path = req.path;
    if (path == "/") path = "/index.html";
    if (!path.starts_with("/") || !plainPath(path.substr(1))) {
      refuse(res, 404, "Not Found");
      return httplib::Server::HandlerResponse::Handled;
    }
    std::string rel(path.substr(1));
    if (auto it = self->extra_.find(rel); it != self->extra_.end()) {
      res.status = 200;
      res.set_content(it->second, std::string(MediaType(rel)));
    } else if (const FileTreeEntry* f = self->tree_.File(rel)) {
      res.status = 200;
      res.set_content(f->data.data(), f->data.size(), std::string(MediaType(rel)));
    } else {
      refuse(res, 404, "Not Found");
    }
    return httplib::Server::HandlerResponse::Handled;
  });
  // Requests httplib turns away before routing (a malformed request line,
  // an unknown method, a body too large) still get the headers.
  // httplib also calls this after our own refusals, which have them already.
  srv.set_error_handler([](const httplib::Request&, httplib::Response& res) {
    if (!res.has_header("Content-Security-Policy")) securityHeaders(res);
  });

  int port = srv.bind_to_any_port("127.0.0.1");
  if (port <= 0) return Fail(Err::New("de pagina kan niet worden aangeboden: geen vrije poort op 127.0.0.1"));
  s->port_ = port;
  s->thread_ = std::thread([self] { self->srv_->listen_after_bind(); });
  return s;
}

AssetServer::~AssetServer() { Stop(); }

std::string AssetServer::Origin() const { return "http://127.0.0.1:" + std::to_string(port_); }

void AssetServer::Stop() {
  if (srv_) srv_->stop();
  if (thread_.joinable()) thread_.join();
}

}  // namespace zelvo::desktop
