// The HTTP side of the development service: routes under "/api/v1", the
// storage endpoints, the "/_dev" endpoints for tests, sign-in checking in
// either mode, faults and the JSON forms of requests and answers.
#include "devserver/server.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <exception>
#include <regex>
#include <utility>
#include <vector>
#include <thread>

#include <httplib.h>

#include "base/random.h"
#include "devserver/faults.h"
#include "devserver/recipient.h"
#include "devserver/recipient_page.h"
#include "devserver/util.h"

namespace zelvo::devserver {

namespace {

constexpr size_t kMaxJSONBody = 1 << 20;
constexpr size_t kMaxBody = 8 * static_cast<size_t>(kMaxSealedChunk);  // the largest part
constexpr int kThreads = 16;

struct Reply {
  int status = 200;
  std::string body;
  std::string type = "application/json";
  std::vector<std::pair<std::string, std::string>> headers;
};

Reply jsonReply(int status, const json::Ordered& v) { return Reply{status, json::Encode(v), "application/json", {}}; }
Reply emptyReply(int status) { return Reply{status, {}, {}, {}}; }

Err refuseWithRetry(int status, std::string code, std::string retryAfter) {
  std::string text = "devserver: " + code;
  return Err::WithPayload(Refusal{status, std::move(code), {}, std::move(retryAfter)}, std::move(text));
}

std::string etag(int64_t version) { return "\"" + std::to_string(version) + "\""; }

// `"7"` or `W/"7"`: a manifest version.
std::optional<int64_t> parseETag(std::string_view v) {
  if (v.starts_with("W/")) v.remove_prefix(2);
  if (v.size() < 3 || v.front() != '"' || v.back() != '"') return std::nullopt;
  return ParseCount(v.substr(1, v.size() - 2));
}

Result<json::Value> jsonBody(const httplib::Request& req) {
  if (req.body.size() > kMaxJSONBody) return Fail(Refuse(413, "limit_exceeded"));
  auto v = json::Parse(req.body);
  if (!v || !v->is_object()) return Fail(Refuse(400, "invalid_json"));
  return v;
}

// A field that does not decode is the client's fault, not the service's.
Err badRequest(const Err& e) { return e ? Refuse(400, "invalid_request") : Err(); }

// The HTTP library stops a body with a length past its payload limit, but
// reads a body in chunks whole, however large. Handlers of requests with a
// body take it through here instead: at most kMaxBody bytes are kept, and
// the rest is read and dropped so that the connection stays in step, as
// the library does for a body with a length.
httplib::Server::HandlerWithContentReader withBoundedBody(httplib::Server::Handler handler,
                                                          std::function<void(httplib::Response&)> tooLarge) {
  return [handler = std::move(handler), tooLarge = std::move(tooLarge)](
             const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& read) {
    std::string body;
    // One allocation for a body of a known length instead of a doubling
    // copy of up to 32 MiB as it arrives.
    if (auto len = ParseCount(req.get_header_value("Content-Length")); len && *len > 0) {
      body.reserve(static_cast<size_t>(std::min<int64_t>(*len, static_cast<int64_t>(kMaxBody))));
    }
    bool over = false;
    auto keep = [&](const char* data, size_t n) {
      if (over || n > kMaxBody - body.size()) {
        over = true;
        return true;
      }
      body.append(data, n);
      return true;
    };
    // No route takes form data; its parts are kept as one body that no
    // handler will read as JSON, the client's fault as before.
    bool complete = req.is_multipart_form_data()
                        ? read([](const httplib::MultipartFormData&) { return true; }, keep)
                        : read(keep);
    if (over || res.status == 413) return tooLarge(res);
    if (!complete) {
      res.status = 400;
      return;
    }
    // The library hands handlers a const request; the body is ours to fill
    // here, as it would have been had the library read it.
    const_cast<httplib::Request&>(req).body = std::move(body);
    handler(req, res);
  };
}

}  // namespace

// The HTTP library reads a request's head, and the size lines of a body in
// chunks, a line at a time into a string that grows for as long as no line
// feed comes: one header line of 512 MiB took the service as much memory,
// which it never gave back. Its connections are served here instead, by
// the same library's request handling, over a stream that first reads each
// head whole within kMaxHead bytes and refuses any line of it longer than
// kMaxLine, and that fails a line read after the head (a chunk size, a
// trailer) past kMaxLine. Its own name rather than a file-local type: the
// service's Impl holds one.
class BoundedHttpServer : public httplib::Server {
 public:
  static constexpr size_t kMaxHead = 64 << 10;
  static constexpr size_t kMaxLine = 8 << 10;

  // Called with the status of each head refused here (the library's
  // logger never sees them).
  std::function<void(int status)> onRefused;

 private:
  class Connection;
  bool process_and_close_socket(socket_t sock) override;
};

// One connection's socket, kept for all its requests, so that bytes read
// past one request's end (a pipelined request) are the next one's.
class BoundedHttpServer::Connection final : public httplib::Stream {
 public:
  enum class Head { Ready, Closed, TimedOut, RequestLineTooLong, FieldsTooLarge };

  Connection(socket_t sock, int readMs, int writeMs) : sock_(sock), readMs_(readMs), writeMs_(writeMs) {
    buf_.resize(kPiece);
  }

  // The next request's head, whole in the buffer, waiting up to idleMs for
  // its first byte and the read timeout for each later piece.
  Head ReadHead(int idleMs) {
    if (off_ > 0) {
      std::memmove(buf_.data(), buf_.data() + off_, end_ - off_);
      end_ -= off_;
      off_ = 0;
    }
    if (end_ == 0) {
      if (!wait(POLLIN, idleMs)) return Head::Closed;
      ssize_t n = receive(buf_.data(), buf_.size());
      if (n <= 0) return Head::Closed;
      end_ = static_cast<size_t>(n);
    }
    size_t line = 0;  // where the line being looked at begins
    for (size_t at = 0;;) {
      for (; at < end_; ++at) {
        if (buf_[at] != '\n') continue;
        if (at - line > kMaxLine + 1) return line == 0 ? Head::RequestLineTooLong : Head::FieldsTooLarge;
        if (line > 0 && at - line == 1 && buf_[line] == '\r') return Head::Ready;
        line = at + 1;
      }
      if (end_ - line > kMaxLine + 1) return line == 0 ? Head::RequestLineTooLong : Head::FieldsTooLarge;
      if (end_ >= kMaxHead) return Head::FieldsTooLarge;
      if (!wait(POLLIN, readMs_)) return Head::TimedOut;
      if (buf_.size() - end_ < kPiece) buf_.resize(std::min(kMaxHead + kPiece, buf_.size() * 2));
      ssize_t n = receive(buf_.data() + end_, buf_.size() - end_);
      if (n <= 0) return Head::Closed;
      end_ += static_cast<size_t>(n);
    }
  }

  // A line read past kMaxLine: the rest of the connection is out of step.
  bool Spoiled() const { return spoiled_; }

  // After an answer that ends the connection: the client's bytes still on
  // the way are read and dropped for a while, since closing with them
  // unread resets the connection and can take the answer with it.
  void Linger() {
    ::shutdown(sock_, SHUT_WR);
    char sink[1 << 16];
    for (auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(readMs_);
         std::chrono::steady_clock::now() < until && wait(POLLIN, readMs_);) {
      if (receive(sink, sizeof sink) <= 0) break;
    }
  }

  bool is_readable() const override { return off_ < end_ || wait(POLLIN, readMs_); }
  bool is_writable() const override { return wait(POLLOUT, writeMs_); }

  ssize_t read(char* ptr, size_t size) override {
    // The library reads lines a byte at a time and everything else in
    // pieces; a run of single bytes without a line feed is a line.
    if (size == 1) {
      if (++run_ > kMaxLine + 2) {
        spoiled_ = true;
        return -1;
      }
    } else {
      run_ = 0;
    }
    if (off_ == end_) {
      if (!is_readable()) return -1;
      if (size >= kPiece) return receive(ptr, size);  // a body's piece, straight to the caller
      ssize_t n = receive(buf_.data(), kPiece);
      if (n <= 0) return n;
      off_ = 0;
      end_ = static_cast<size_t>(n);
    }
    size_t n = std::min(size, end_ - off_);
    std::memcpy(ptr, buf_.data() + off_, n);
    off_ += n;
    if (size == 1 && *ptr == '\n') run_ = 0;
    return static_cast<ssize_t>(n);
  }

  ssize_t write(const char* ptr, size_t size) override {
    if (!is_writable()) return -1;
    ssize_t n;
    do {
      n = ::send(sock_, ptr, size, MSG_NOSIGNAL);
    } while (n < 0 && errno == EINTR);
    return n;
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override { address(::getpeername, ip, port); }
  void get_local_ip_and_port(std::string& ip, int& port) const override { address(::getsockname, ip, port); }
  socket_t socket() const override { return sock_; }

 private:
  static constexpr size_t kPiece = 4096;  // as the library's own stream reads

  bool wait(short events, int ms) const {
    pollfd p{sock_, events, 0};
    int r;
    do {
      r = ::poll(&p, 1, ms);
    } while (r < 0 && errno == EINTR);
    return r > 0;
  }
  ssize_t receive(char* to, size_t size) const {
    ssize_t n;
    do {
      n = ::recv(sock_, to, size, 0);
    } while (n < 0 && errno == EINTR);
    return n;
  }
  void address(int (*get)(int, sockaddr*, socklen_t*), std::string& ip, int& port) const {
    sockaddr_storage a{};
    socklen_t len = sizeof a;
    if (get(sock_, reinterpret_cast<sockaddr*>(&a), &len) != 0) return;
    char host[NI_MAXHOST];
    if (::getnameinfo(reinterpret_cast<sockaddr*>(&a), len, host, sizeof host, nullptr, 0, NI_NUMERICHOST) == 0) {
      ip = host;
    }
    port = ntohs(a.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&a)->sin6_port
                                         : reinterpret_cast<sockaddr_in*>(&a)->sin_port);
  }

  socket_t sock_;
  int readMs_, writeMs_;
  std::vector<char> buf_;
  size_t off_ = 0, end_ = 0;  // the bytes read and not yet taken
  size_t run_ = 0;            // bytes taken one at a time since the last line feed
  bool spoiled_ = false;
};

// The library's own loop over a connection's requests, with its keep-alive
// count and timeouts, over the bounded stream.
bool BoundedHttpServer::process_and_close_socket(socket_t sock) {
  auto ms = [](time_t sec, time_t usec) { return static_cast<int>(sec * 1000 + usec / 1000); };
  Connection conn(sock, ms(read_timeout_sec_, read_timeout_usec_), ms(write_timeout_sec_, write_timeout_usec_));
  bool ret = false;
  for (size_t count = keep_alive_max_count_; svr_sock_ != INVALID_SOCKET && count > 0; --count) {
    Connection::Head head = conn.ReadHead(ms(keep_alive_timeout_sec_, 0));
    if (head == Connection::Head::Closed) break;
    if (head != Connection::Head::Ready) {
      const int status = head == Connection::Head::TimedOut             ? 408
                         : head == Connection::Head::RequestLineTooLong ? 414
                                                                        : 431;
      const char* reason = status == 408   ? "Request Timeout"
                           : status == 414 ? "URI Too Long"
                                           : "Request Header Fields Too Large";
      std::string body =
          ErrorBody(Refusal{status, status == 408 ? "invalid_request" : "limit_exceeded", {}, {}});
      std::string answer = "HTTP/1.1 " + std::to_string(status) + " " + reason +
                           "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                           "\r\nConnection: close\r\n\r\n" + body;
      for (std::string_view left = answer; !left.empty();) {
        ssize_t n = conn.write(left.data(), left.size());
        if (n <= 0) break;
        left.remove_prefix(static_cast<size_t>(n));
      }
      if (onRefused) onRefused(status);
      conn.Linger();
      ret = false;
      break;
    }
    bool closed = false;
    ret = process_request(conn, count == 1, closed, nullptr);
    if (conn.Spoiled()) conn.Linger();
    if (!ret || closed || conn.Spoiled()) break;
  }
  ::shutdown(sock, SHUT_RDWR);
  ::close(sock);
  return ret;
}

Result<std::string> LoopbackHost(std::string_view host) {
  if (host == "localhost") return std::string("127.0.0.1");
  std::string h(host);
  in_addr v4;
  if (::inet_pton(AF_INET, h.c_str(), &v4) == 1) {
    if ((ntohl(v4.s_addr) >> 24) == 127) return h;
  } else {
    in6_addr v6;
    if (::inet_pton(AF_INET6, h.c_str(), &v6) == 1 && IN6_IS_ADDR_LOOPBACK(&v6)) return h;
  }
  return Fail(Err::New("devserver: alleen een loopback-adres (127.0.0.0/8, ::1, localhost) is toegestaan, niet \"" +
                       h + "\""));
}

// Who a request speaks for; boxes belong to the e-mail address.
using Account = TokenAccount;

using ApiHandler = std::function<Result<Reply>(const httplib::Request&, const Account& account)>;

struct Server::Impl {
  std::function<Time()> baseClock;
  std::atomic<int64_t> clockOffset{0};  // seconds, moved by POST /_dev/clock
  log::Logger log;
  std::unique_ptr<Store> store;
  Faults faults;
  BoundedHttpServer http;
  std::thread thread;
  std::string url;
  int port = 0;
  bool stopped = false;
  bool entraMode = false;
  EntraSettings entra;  // the key is wiped when the service goes
  std::unique_ptr<RecipientGate> gate;

  ~Impl() { Wipe(entra.tokenKey); }

  Time now() const { return baseClock().Add(std::chrono::seconds(clockOffset.load())); }

  void write(httplib::Response& res, const Err& err) {
    const Refusal* r = As<Refusal>(err);
    if (!r) {
      log.Error("interne fout", {{"err", err}});
      Refusal internal{500, "internal", {}, {}};
      res.status = 500;
      res.set_content(ErrorBody(internal), "application/json");
      return;
    }
    res.status = r->status;
    res.set_content(ErrorBody(*r), "application/json");
    if (!r->retryAfter.empty()) res.set_header("Retry-After", r->retryAfter);
    if (r->status == 401) res.set_header("WWW-Authenticate", "Bearer");
  }

  // The account of a request. In "dev" mode the bearer is "dev:" followed
  // by an e-mail address; in "entra" mode a signed access token.
  Result<Account> accountOf(const httplib::Request& req) {
    std::string h = req.get_header_value("Authorization");
    Result<Account> out = Fail(Refuse(401, "unauthorized"));
    if (h.size() >= 7 && Lower(std::string_view(h).substr(0, 7)) == "bearer ") {
      std::string_view token = std::string_view(h).substr(7);
      if (entraMode) {
        auto a = VerifyAccessToken(entra.tokenKey, token, now());
        if (a) {
          out = std::move(*a);
        } else {
          log.Info("toegangstoken geweigerd", {{"err", a.error()}});  // the reason, never the token
        }
      } else if (token.starts_with("dev:") && ValidEmail(token.substr(4), /*noColon=*/true)) {
        std::string email = Lower(token.substr(4));
        out = Account{email, email.substr(0, email.find('@')), std::string(kDevTenant)};
      }
    }
    Wipe(h);
    return out;
  }

  void route(const std::string& method, const std::string& pattern, std::string name, bool auth, ApiHandler h) {
    auto handler = [this, name, auth, h](const httplib::Request& req, httplib::Response& res) {
      FaultEffect fx = faults.Take(name, Stage::Request);
      if (fx.status) return write(res, refuseWithRetry(fx.status, fx.code, fx.retryAfter));
      Account account;
      if (auth) {
        auto a = accountOf(req);
        if (!a) return write(res, a.error());
        account = *a;
      }
      Result<Reply> r = Fail(Err::New("devserver: geen antwoord"));
      try {
        r = h(req, account);
      } catch (const std::exception& e) {  // nothing may escape into the HTTP library
        r = Fail(Err::New(std::string("devserver: uitzondering: ") + e.what()));
      }
      if (!r) return write(res, r.error());
      res.status = r->status;
      for (const auto& [k, v] : r->headers) res.set_header(k, v);
      if (!r->body.empty() || !r->type.empty()) res.set_content(r->body, r->type.empty() ? "text/plain" : r->type);
    };
    if (method == "GET") http.Get(pattern, handler);
    if (method == "POST") http.Post(pattern, withBoundedBody(handler, tooLarge()));
    if (method == "PUT") http.Put(pattern, withBoundedBody(handler, tooLarge()));
    if (method == "DELETE") http.Delete(pattern, handler);
    if (method == "POST" || method == "PUT") takesBody(method, pattern);
  }

  std::function<void(httplib::Response&)> tooLarge() {
    return [this](httplib::Response& res) { write(res, Refuse(413, "limit_exceeded")); };
  }

  // The /_dev endpoints: no faults, no sign-in.
  void admin(const std::string& method, const std::string& pattern, ApiHandler h) {
    auto handler = [this, h](const httplib::Request& req, httplib::Response& res) {
      Result<Reply> r = Fail(Err::New("devserver: geen antwoord"));
      try {
        r = h(req, {});
      } catch (const std::exception& e) {
        r = Fail(Err::New(std::string("devserver: uitzondering: ") + e.what()));
      }
      if (!r) {
        if (As<Refusal>(r.error())) return write(res, r.error());
        // Mistakes in a fault document are the test's: say what is wrong.
        json::Ordered o = json::Ordered::object();
        o["error"] = "invalid_request";
        o["missing"] = json::Ordered::array();
        o["message"] = r.error().Text();
        res.status = 400;
        res.set_content(json::Encode(o), "application/json");
        return;
      }
      res.status = r->status;
      if (!r->body.empty()) res.set_content(r->body, r->type);
    };
    if (method == "GET") http.Get(pattern, handler);
    if (method == "POST") http.Post(pattern, withBoundedBody(handler, tooLarge()));
    if (method == "DELETE") http.Delete(pattern, handler);
    if (method == "POST") takesBody(method, pattern);
  }

  // The routes that read a body, each through a bounded reader; the
  // library reads any other body whole before it finds no route for it.
  std::vector<std::pair<std::string, std::regex>> bodyRoutes;  // set before listening, read only after
  void takesBody(const std::string& method, const std::string& pattern) { bodyRoutes.emplace_back(method, pattern); }
  bool bodyRoute(const httplib::Request& req) const {
    for (const auto& [m, re] : bodyRoutes) {
      if (m == req.method && std::regex_match(req.path, re)) return true;
    }
    return false;
  }

  void storageRoute(const std::string& pattern, const std::string& name, PieceKind kind,
                    std::function<std::optional<int64_t>(const httplib::Request&)> indexOf);
  void routes();
  void apiRoutes();
  void uploadRoutes();
  void adminRoutes();
  void recipientRoutes();
};

void Server::Impl::routes() {
  // A request without Content-Length and Transfer-Encoding has no body
  // (RFC 9112, 6.3), but the HTTP library would wait for the connection to
  // close, so a POST or DELETE sent without a body by curl would hang until
  // the read timeout. The pre-routing hook runs before the body is read, on
  // the library's own (non-const) request.
  //
  // A body that no route reads (a PATCH, a PUT or POST to a path without a
  // route, a body on a DELETE) is refused here, before the library reads it
  // whole into memory to find that out, and the connection is closed
  // rather than read to the body's end.
  http.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
    const bool chunked = req.has_header("Transfer-Encoding");
    if (!req.has_header("Content-Length") && !chunked) {
      const_cast<httplib::Request&>(req).set_header("Content-Length", "0");
      return httplib::Server::HandlerResponse::Unhandled;
    }
    const auto len = ParseCount(req.get_header_value("Content-Length"));
    const bool body = chunked || !len || *len > 0;
    if (!body || req.method == "GET" || req.method == "HEAD" || bodyRoute(req)) {
      return httplib::Server::HandlerResponse::Unhandled;
    }
    const int status = req.method == "DELETE" ? 400 : 404;
    res.status = status;
    res.set_content(ErrorBody(Refusal{status, status == 404 ? "not_found" : "invalid_request", {}, {}}),
                    "application/json");
    res.set_header("Connection", "close");
    return httplib::Server::HandlerResponse::Handled;
  });
  apiRoutes();
  uploadRoutes();
  adminRoutes();
  recipientRoutes();
  http.set_error_handler(httplib::Server::HandlerWithResponse([](const httplib::Request&, httplib::Response& res) {
    if (!res.body.empty()) return httplib::Server::HandlerResponse::Unhandled;
    std::string code = res.status == 404 ? "not_found" : res.status == 413 ? "limit_exceeded" : "invalid_request";
    res.set_content(ErrorBody(Refusal{res.status, code, {}, {}}), "application/json");
    return httplib::Server::HandlerResponse::Handled;
  }));
  http.set_exception_handler([](const httplib::Request&, httplib::Response& res, std::exception_ptr) {
    res.status = 500;
    res.set_content(ErrorBody(Refusal{500, "internal", {}, {}}), "application/json");
  });
  // The path only: storage URLs carry their credential in the query.
  http.set_logger([this](const httplib::Request& req, const httplib::Response& res) {
    log.Info("verzoek", {{"method", req.method}, {"path", req.path}, {"status", res.status}});
  });
}

void Server::Impl::apiRoutes() {
  const std::string box = "/api/v1/boxes/([^/]+)";

  route("GET", "/api/v1/config", "config", false, [this](const httplib::Request&, const Account&) -> Result<Reply> {
    const Limits& l = store->GetLimits();
    json::Ordered entra = json::Ordered::object();
    entra["clientId"] = entraMode ? this->entra.clientId : "";
    entra["authority"] = entraMode ? this->entra.authority : "";
    entra["apiScope"] = entraMode ? this->entra.apiScope : "";
    json::Ordered o = json::Ordered::object();
    o["authMode"] = entraMode ? "entra" : "dev";
    o["entra"] = std::move(entra);
    o["chunkSize"] = kChunkSize;
    o["maxFileBytes"] = l.maxFileBytes;
    o["maxBoxBytes"] = l.maxBoxBytes;
    o["maxExpiryDays"] = l.maxExpiryDays;
    return jsonReply(200, o);
  });

  route("GET", "/api/v1/me", "me", true, [](const httplib::Request&, const Account& account) -> Result<Reply> {
    json::Ordered o = json::Ordered::object();
    o["email"] = account.email;
    o["name"] = account.name;
    o["tenantId"] = account.tenantId;
    return jsonReply(200, o);
  });

  route("GET", "/api/v1/boxes", "boxes.list", true, [this](const httplib::Request&, const Account& account) -> Result<Reply> {
    json::Ordered o = json::Ordered::object();
    o["boxes"] = json::List(store->ListBoxes(account.email), BoxJSON);
    return jsonReply(200, o);
  });

  route("POST", "/api/v1/boxes", "boxes.create", true, [this](const httplib::Request& req, const Account& account) -> Result<Reply> {
    auto v = jsonBody(req);
    if (!v) return Fail(v.error());
    std::string id, recipient, expires;
    json::Reader r(*v);
    r.Str("id", id).Str("recipientEmail", recipient).Str("expiresAt", expires);
    if (Err e = badRequest(r.Done())) return Fail(e);
    auto b = store->CreateBox(account.email, id, recipient, expires);
    if (!b) return Fail(b.error());
    return jsonReply(201, BoxJSON(*b));
  });

  route("GET", box, "boxes.get", true, [this](const httplib::Request& req, const Account& account) -> Result<Reply> {
    auto b = store->GetBox(account.email, req.matches[1]);
    if (!b) return Fail(b.error());
    return jsonReply(200, BoxJSON(*b));
  });

  route("DELETE", box, "boxes.delete", true, [this](const httplib::Request& req, const Account& account) -> Result<Reply> {
    if (Err e = store->DeleteBox(account.email, req.matches[1])) return Fail(e);
    return emptyReply(204);
  });

  route("GET", box + "/manifest", "manifest.get", true, [this](const httplib::Request& req, const Account& account) -> Result<Reply> {
    auto m = store->GetManifest(account.email, req.matches[1]);
    if (!m) return Fail(m.error());
    return Reply{200, std::move(m->bytes), "application/octet-stream", {{"ETag", etag(m->version)}, {"Cache-Control", "no-store"}}};
  });

  route("PUT", box + "/manifest", "manifest.put", true, [this](const httplib::Request& req, const Account& account) -> Result<Reply> {
    Precondition pre;
    if (req.has_header("If-Match")) {
      std::string v = Trim(req.get_header_value("If-Match"));
      if (v == "*") {
        pre.ifMatchAny = true;
      } else if (auto n = parseETag(v)) {
        pre.ifMatch = *n;
      } else {
        return Fail(Refuse(400, "invalid_precondition"));
      }
    }
    if (req.has_header("If-None-Match")) {
      if (Trim(req.get_header_value("If-None-Match")) != "*") return Fail(Refuse(400, "invalid_precondition"));
      pre.ifNoneMatchAny = true;
    }
    auto v = store->PutManifest(account.email, req.matches[1], req.body, pre);
    if (!v) return Fail(v.error());
    json::Ordered o = json::Ordered::object();
    o["version"] = *v;
    Reply r = jsonReply(200, o);
    r.headers.push_back({"ETag", etag(*v)});
    return r;
  });

  route("POST", box + "/share", "share", true, [this](const httplib::Request& req, const Account& account) -> Result<Reply> {
    auto v = jsonBody(req);
    if (!v) return Fail(v.error());
    int64_t version = 0, count = 0;
    std::vector<std::string> recipients;
    json::Reader r(*v);
    r.Int("manifestVersion", version).Int("fileCount", count).StrList("recipients", recipients);
    if (Err e = badRequest(r.Done())) return Fail(e);
    auto b = store->Share(account.email, req.matches[1], version, count, recipients);
    if (!b) return Fail(b.error());
    return jsonReply(200, BoxJSON(*b));
  });

  route("POST", box + "/revoke", "revoke", true, [this](const httplib::Request& req, const Account& account) -> Result<Reply> {
    auto b = store->Revoke(account.email, req.matches[1]);
    if (!b) return Fail(b.error());
    return jsonReply(200, BoxJSON(*b));
  });
}

void Server::Impl::uploadRoutes() {
  const std::string file = "/api/v1/boxes/([^/]+)/files/([^/]+)";

  route("POST", "/api/v1/boxes/([^/]+)/files", "files.register", true, [this](const httplib::Request& req, const Account& account) -> Result<Reply> {
    auto v = jsonBody(req);
    if (!v) return Fail(v.error());
    RegisterRequest rr;
    json::Reader r(*v);
    r.Str("fileId", rr.fileId).Int("chunks", rr.chunks).Int("cipherSize", rr.cipherSize).StrList("uploadModes", rr.uploadModes);
    if (Err e = badRequest(r.Done())) return Fail(e);
    auto t = store->RegisterFile(account.email, req.matches[1], rr);
    if (!t) return Fail(t.error());
    return jsonReply(200, TicketJSON(*t));
  });

  route("POST", file + "/parts", "files.parts", true, [this](const httplib::Request& req, const Account& account) -> Result<Reply> {
    auto v = jsonBody(req);
    if (!v) return Fail(v.error());
    std::vector<int64_t> parts;
    json::Reader r(*v);
    r.IntList("parts", parts);
    if (Err e = badRequest(r.Done())) return Fail(e);
    auto a = store->PartURLs(account.email, req.matches[1], req.matches[2], parts);
    if (!a) return Fail(a.error());
    return jsonReply(200, PartURLsJSON(a->urls, a->expiresAt));
  });

  route("POST", file + "/complete", "files.complete", true, [this](const httplib::Request& req, const Account& account) -> Result<Reply> {
    FaultEffect fx = faults.Take("files.complete", Stage::Complete);
    auto f = store->CompleteFile(account.email, req.matches[1], req.matches[2], fx.forget);
    if (!f) return Fail(f.error());
    return jsonReply(200, FileJSON(*f));
  });

  route("DELETE", file, "files.delete", true, [this](const httplib::Request& req, const Account& account) -> Result<Reply> {
    if (Err e = store->DeleteFile(account.email, req.matches[1], req.matches[2])) return Fail(e);
    return emptyReply(204);
  });

  storageRoute("/storage/([^/]+)/([^/]+)/blocks", "storage.block", PieceKind::Block, [](const httplib::Request& req) {
    auto id = QueryParam(req.target, "blockid");
    return id ? BlockIndex(*id) : std::nullopt;
  });
  storageRoute("/storage/([^/]+)/([^/]+)/parts/([0-9]{1,9})", "storage.part", PieceKind::Part, [](const httplib::Request& req) {
    return ParseCount(std::string(req.matches[3]));
  });
}

// A storage PUT: the credential is checked before the body is read, and
// the body goes to its file as it arrives, never whole in memory. A body
// refused is still read to its end (and dropped) so that the connection
// stays in step, as for the other routes.
void Server::Impl::storageRoute(const std::string& pattern, const std::string& name, PieceKind kind,
                                std::function<std::optional<int64_t>(const httplib::Request&)> indexOf) {
  takesBody("PUT", pattern);
  http.Put(pattern, [this, name, kind, indexOf](const httplib::Request& req, httplib::Response& res,
                                                 const httplib::ContentReader& read) {
    auto drain = [&] {
      return req.is_multipart_form_data() ? read([](const httplib::MultipartFormData&) { return true; },
                                                 [](const char*, size_t) { return true; })
                                          : read([](const char*, size_t) { return true; });
    };
    auto refuse = [&](const Err& e) {
      drain();
      write(res, e);
    };
    if (res.status == 413) return refuse(Refuse(413, "limit_exceeded"));
    FaultEffect fx = faults.Take(name, Stage::Request);
    if (fx.status) return refuse(refuseWithRetry(fx.status, fx.code, fx.retryAfter));
    auto index = indexOf(req);
    if (!index) return refuse(Refuse(400, kind == PieceKind::Block ? "invalid_block_id" : "invalid_part"));
    PieceUpload up;
    up.boxId = req.matches[1];
    up.fileId = req.matches[2];
    up.token = QueryParam(req.target, "t").value_or("");
    up.kind = kind;
    up.index = *index;
    if (req.has_header("Content-Length")) {
      if (auto n = ParseCount(req.get_header_value("Content-Length"))) up.size = *n;
    }
    auto in = store->BeginPiece(up, [&](uint64_t serial) -> Err {
      FaultEffect f = faults.Take(name, Stage::Storage, serial);
      if (!f.status) return {};
      return refuseWithRetry(f.status, f.code, f.retryAfter);
    });
    if (!in) {
      Wipe(up.token);
      return refuse(in.error());
    }
    Err failed;
    bool over = false;
    auto keep = [&](const char* data, size_t n) {
      if (failed || over) return true;  // read on to the end, dropping the rest
      if ((*in)->Size() + static_cast<int64_t>(n) > static_cast<int64_t>(kMaxBody)) {
        over = true;
        return true;
      }
      failed = (*in)->Write(std::string_view(data, n));
      return true;
    };
    bool complete = req.is_multipart_form_data()
                        ? read([](const httplib::MultipartFormData&) { return true; }, keep)
                        : read(keep);
    Err err;
    if (over || res.status == 413) {
      err = Refuse(413, "limit_exceeded");
    } else if (!complete) {
      Wipe(up.token);
      res.status = 400;
      return;
    } else if (failed) {
      err = failed;
    } else {
      up.size = (*in)->Size();
      err = store->FinishPiece(up, std::move(*in));
    }
    Wipe(up.token);
    if (err) return write(res, err);
    res.status = 201;
  });
}

void Server::Impl::adminRoutes() {
  admin("GET", "/_dev/faults", [this](const httplib::Request&, const Account&) -> Result<Reply> {
    return jsonReply(200, faults.Describe());
  });
  admin("POST", "/_dev/faults", [this](const httplib::Request& req, const Account&) -> Result<Reply> {
    auto v = jsonBody(req);
    if (!v) return Fail(v.error());
    if (Err e = faults.Set(*v, store->NextSerial())) return Fail(e);
    return jsonReply(200, faults.Describe());
  });
  admin("DELETE", "/_dev/faults", [this](const httplib::Request&, const Account&) -> Result<Reply> {
    faults.Clear();
    return emptyReply(204);
  });

  auto clock = [this]() {
    json::Ordered o = json::Ordered::object();
    o["now"] = now().Format();
    o["offsetSeconds"] = clockOffset.load();
    return jsonReply(200, o);
  };
  admin("GET", "/_dev/clock", [clock](const httplib::Request&, const Account&) -> Result<Reply> { return clock(); });
  admin("POST", "/_dev/clock", [this, clock](const httplib::Request& req, const Account&) -> Result<Reply> {
    auto v = jsonBody(req);
    if (!v) return Fail(v.error());
    int64_t advance = 0;
    json::Reader r(*v, /*strict=*/true);
    r.Int("advanceSeconds", advance);
    if (Err e = r.Done()) return Fail(e);
    clockOffset += advance;
    return clock();
  });

  auto settings = [this]() {
    UploadSettings s = store->Settings();
    json::Ordered o = json::Ordered::object();
    o["mode"] = s.mode;
    o["blocksPerPart"] = s.blocksPerPart;
    o["ticketTtlSeconds"] = static_cast<int64_t>(s.ticketTTL.count());
    return jsonReply(200, o);
  };
  admin("GET", "/_dev/settings", [settings](const httplib::Request&, const Account&) -> Result<Reply> { return settings(); });
  admin("POST", "/_dev/settings", [this, settings](const httplib::Request& req, const Account&) -> Result<Reply> {
    auto v = jsonBody(req);
    if (!v) return Fail(v.error());
    UploadSettings s = store->Settings();
    int64_t ttl = s.ticketTTL.count();
    json::Reader r(*v, /*strict=*/true);
    r.Str("mode", s.mode).Int("blocksPerPart", s.blocksPerPart).Int("ticketTtlSeconds", ttl);
    if (Err e = r.Done()) return Fail(e);
    s.ticketTTL = std::chrono::seconds(ttl);
    if (Err e = store->SetSettings(s)) return Fail(badRequest(e));  // settings no store could serve
    return settings();
  });
}

namespace {

// The recipient's page: our own files only, nothing inline, nothing from
// elsewhere, and no referrer, so that nothing of the address (whose
// fragment holds the box key) leaves the page.
constexpr char kPageCSP[] =
    "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self'; connect-src 'self'; "
    "base-uri 'none'; form-action 'none'; frame-ancestors 'none'";

std::vector<std::pair<std::string, std::string>> pageHeaders() {
  return {{"Content-Security-Policy", kPageCSP},
          {"Referrer-Policy", "no-referrer"},
          {"X-Content-Type-Options", "nosniff"},
          {"X-Frame-Options", "DENY"},
          {"Cross-Origin-Opener-Policy", "same-origin"},
          {"Cache-Control", "no-store"}};
}

Result<Reply> pageFile(std::string_view name, std::string type) {
  const FileTreeEntry* f = embedded::recipientPage().File(name);
  if (!f) return Fail(Refuse(404, "not_found"));
  return Reply{200, std::string(f->data), std::move(type), pageHeaders()};
}

Result<Reply> brandFile(const std::string& name) {
  const FileTreeEntry* f = embedded::recipientBrand().File(name);
  if (!f) return Fail(Refuse(404, "not_found"));
  std::string type = name.ends_with(".svg") ? "image/svg+xml" : "text/css; charset=utf-8";
  return Reply{200, std::string(f->data), std::move(type), pageHeaders()};
}

// "b…@example.nl": enough for the recipient to recognise the address.
std::string masked(const std::string& email) {
  size_t at = email.find('@');
  if (at == std::string::npos || at == 0) return "…";
  return email.substr(0, 1) + "…" + email.substr(at);
}

std::string bearerOf(const httplib::Request& req) {
  std::string h = req.get_header_value("Authorization");
  if (h.size() < 7 || Lower(std::string_view(h).substr(0, 7)) != "bearer ") return {};
  std::string token = h.substr(7);
  Wipe(h);
  return token;
}

}  // namespace

void Server::Impl::recipientRoutes() {
  const std::string box = "/api/v1/recipient/([^/]+)";

  route("GET", "/d/([0-9a-f-]{36})", "recipient.page", false, [](const httplib::Request&, const Account&) {
    return pageFile("index.html", "text/html; charset=utf-8");
  });
  route("GET", "/d/static/recipient\\.js", "recipient.page", false, [](const httplib::Request&, const Account&) {
    return pageFile("recipient.js", "text/javascript; charset=utf-8");
  });
  route("GET", "/d/static/recipient\\.css", "recipient.page", false, [](const httplib::Request&, const Account&) {
    return pageFile("recipient.css", "text/css; charset=utf-8");
  });

  route("GET", "/d/static/brand/([a-z-]+\\.(svg|css))", "recipient.page", false, [](const httplib::Request& req, const Account&) {
    return brandFile(req.matches[1]);
  });

  // What the recipient sees before proving the address: who sent the box,
  // until when and how much. A revoked or expired box says so here, before
  // any code is asked for.
  route("GET", box + "/info", "recipient.page", false, [this](const httplib::Request& req, const Account&) -> Result<Reply> {
    auto b = store->SharedBox(req.matches[1]);
    if (!b) return Fail(b.error());
    json::Ordered o = json::Ordered::object();
    o["sender"] = b->owner;
    o["expiresAt"] = b->expiresAt.UTC().Format();
    o["fileCount"] = static_cast<int64_t>(b->files.size());
    o["totalBytes"] = b->TotalBytes();
    return jsonReply(200, o);
  });

  route("POST", box + "/code", "recipient.code", false, [this](const httplib::Request& req, const Account&) -> Result<Reply> {
    auto b = store->SharedBox(req.matches[1]);
    if (!b) return Fail(b.error());
    auto expires = gate->IssueCode(b->id, b->recipient, now());
    if (!expires) return Fail(expires.error());
    json::Ordered o = json::Ordered::object();
    o["sentTo"] = masked(b->recipient);
    o["expiresAt"] = expires->UTC().Format();
    return jsonReply(200, o);
  });

  route("POST", box + "/session", "recipient.session", false, [this](const httplib::Request& req, const Account&) -> Result<Reply> {
    auto v = jsonBody(req);
    if (!v) return Fail(v.error());
    std::string code;
    json::Reader r(*v);
    r.Str("code", code);
    if (Err e = badRequest(r.Done())) return Fail(e);
    auto b = store->SharedBox(req.matches[1]);
    if (!b) return Fail(b.error());
    CodeCheck c = gate->Check(b->id, Trim(code), now());
    Wipe(code);
    json::Ordered o = json::Ordered::object();
    using Outcome = CodeCheck::Outcome;
    switch (c.outcome) {
      case Outcome::Accepted:
        o["token"] = c.token;
        o["expiresAt"] = c.expiresAt.UTC().Format();
        Wipe(c.token);
        return jsonReply(200, o);
      case Outcome::Locked: {
        int64_t wait = std::max<int64_t>(1, c.expiresAt.Unix() - now().Unix());
        return Fail(refuseWithRetry(429, "locked", std::to_string(wait)));
      }
      case Outcome::Wrong:
        o["error"] = "code_invalid";
        o["missing"] = json::Ordered::array();
        o["attemptsLeft"] = c.attemptsLeft;
        return jsonReply(403, o);
      case Outcome::Expired:
        return Fail(Refuse(403, "code_expired"));
      case Outcome::Missing:
        break;
    }
    return Fail(Refuse(403, "code_missing"));
  });

  // Reads of a shared box: the session first, then the box's state, so a
  // revoked box answers "revoked" even to a session from before.
  auto allowed = [this](const httplib::Request& req) -> Err {
    std::string token = bearerOf(req);
    bool ok = gate->Allowed(req.matches[1], token, now());
    Wipe(token);
    return ok ? Err() : Refuse(401, "unauthorized");
  };

  route("GET", box + "/manifest", "recipient.manifest", false, [this, allowed](const httplib::Request& req, const Account&) -> Result<Reply> {
    if (Err e = allowed(req)) return Fail(e);
    auto m = store->SharedManifest(req.matches[1]);
    if (!m) return Fail(m.error());
    return Reply{200, std::move(m->bytes), "application/octet-stream", {{"Cache-Control", "no-store"}}};
  });

  route("GET", box + "/files/([^/]+)/chunks/([0-9]{1,9})", "recipient.chunk", false, [this, allowed](const httplib::Request& req, const Account&) -> Result<Reply> {
    if (Err e = allowed(req)) return Fail(e);
    auto n = ParseCount(std::string(req.matches[3]));
    if (!n) return Fail(Refuse(404, "not_found"));
    auto c = store->SharedChunk(req.matches[1], req.matches[2], *n);
    if (!c) return Fail(c.error());
    return Reply{200, std::move(*c), "application/octet-stream", {{"Cache-Control", "no-store"}}};
  });

  admin("GET", "/_dev/codes/([^/]+)", [this](const httplib::Request& req, const Account&) -> Result<Reply> {
    auto c = gate->LiveCode(req.matches[1], now());
    if (!c) return Fail(Refuse(404, "not_found"));
    json::Ordered o = json::Ordered::object();
    o["code"] = c->code;
    o["expiresAt"] = c->expiresAt.UTC().Format();
    return jsonReply(200, o);
  });
}

Server::Server(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Server::~Server() { Stop(); }

const std::string& Server::URL() const { return impl_->url; }
int Server::Port() const { return impl_->port; }

void Server::Stop() {
  if (!impl_ || impl_->stopped) return;
  impl_->stopped = true;
  impl_->http.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

Result<std::unique_ptr<Server>> Server::Start(Options o) {
  // The key moves into the service first, so that every way out wipes it.
  auto impl = std::make_unique<Impl>();
  Impl* p = impl.get();
  p->entra = std::move(o.entra);
  Wipe(o.entra.tokenKey);  // whatever a move may have left behind

  auto host = LoopbackHost(o.host);
  if (!host) return Fail(host.error());
  if (o.port < 0 || o.port > 65535) return Fail(Err::New("devserver: ongeldige poort"));
  if (o.authMode == "entra") {
    p->entraMode = true;
    if (Err e = CheckEntraSettings(p->entra)) return Fail(e);
  } else if (o.authMode != "dev") {
    return Fail(Err::New("devserver: onbekende manier van inloggen \"" + o.authMode + "\" (dev of entra)"));
  }
  p->baseClock = o.clock ? std::move(o.clock) : std::function<Time()>(Time::Now);
  p->log = o.logger;
  p->gate = std::make_unique<RecipientGate>(o.logger);
  StoreOptions so;
  so.dir = o.dataDir;
  so.upload = o.upload;
  so.limits = o.limits;
  so.now = [p] { return p->now(); };
  so.logger = o.logger;
  so.sync = o.sync;
  auto backend = OpenBackend(o.storage, o.upload, BackendContext{o.dataDir, o.logger, so.now});
  if (!backend) return Fail(backend.error());
  so.backend = std::move(*backend);
  auto store = Store::Open(std::move(so));
  if (!store) return Fail(store.error());
  p->store = std::move(*store);
  if (!o.faults.is_null()) {
    if (Err e = p->faults.Set(o.faults, p->store->NextSerial())) return Fail(e);
  }

  p->routes();
  p->http.onRefused = [p](int status) { p->log.Info("verzoek geweigerd", {{"status", status}}); };
  // Every answer goes out at once: with Nagle's algorithm a small answer
  // on a kept connection waits for the client's delayed acknowledgement
  // (about 40 ms a request). Set on the listening socket, which the
  // accepted ones inherit.
  p->http.set_tcp_nodelay(true);
  p->http.set_keep_alive_timeout(1);  // so that stopping does not wait for idle connections
  p->http.set_payload_max_length(kMaxBody);
  p->http.new_task_queue = [] { return new httplib::ThreadPool(kThreads); };
  int port = o.port;
  if (port == 0) {
    port = p->http.bind_to_any_port(*host);
    if (port <= 0) return Fail(Err::New("devserver: geen vrije poort op " + *host));
  } else if (!p->http.bind_to_port(*host, port)) {
    return Fail(Err::New("devserver: " + *host + ":" + std::to_string(port) + " is niet te binden"));
  }
  p->port = port;
  bool v6 = host->find(':') != std::string::npos;
  p->url = "http://" + (v6 ? "[" + *host + "]" : *host) + ":" + std::to_string(port);
  p->store->SetBaseURL(p->url);

  p->thread = std::thread([p] { p->http.listen_after_bind(); });
  // Stop only works once the loop runs; the socket already accepts.
  // The bound is for a loop that never starts, not for a slow machine.
  for (auto until = std::chrono::steady_clock::now() + std::chrono::minutes(2);
       !p->http.is_running() && std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return std::unique_ptr<Server>(new Server(std::move(impl)));
}

}  // namespace zelvo::devserver
