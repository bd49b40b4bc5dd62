// The sign-in listener: the rules of the bounded server for the one
// redirect a sign-in waits for. The connection bounds are the server's; what
// is answered, and when the result is handed to Wait, is decided here.
#include "auth/listener.h"

#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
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

  bool answered = false;  // the once-only guard; the serving thread's alone

  std::mutex mu;
  std::condition_variable_any cv;
  std::optional<callback> result;  // guarded by mu

  ~shared() { Wipe(state); }
};

namespace {

// How long Close lets a request or an answer in progress finish.
constexpr auto kCloseGrace = std::chrono::seconds(2);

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

// Form decoding of one query component: "+" is a blank, %XX a byte; a "%"
// without two hex digits stays as it is.
std::string decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%' && i + 2 < s.size() && HexDigit(s[i + 1]) >= 0 && HexDigit(s[i + 2]) >= 0) {
      out += static_cast<char>(HexDigit(s[i + 1]) * 16 + HexDigit(s[i + 2]));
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
reply respond(listener::shared& sh, std::string_view block) {
  auto head = net::ParseRequestHead(block);
  if (!head) return {badRequest(), {}};
  std::string_view target = head->target;
  target = target.substr(0, target.find('#'));
  size_t q = target.find('?');
  std::string_view path = target.substr(0, q);
  std::string_view query = q == std::string_view::npos ? std::string_view() : target.substr(q + 1);
  // Only the exact loopback names: a page on another origin that makes the
  // browser send a request here carries its own Host (DNS rebinding).
  bool accepted = head->hosts == 1 && (head->host == sh.hostName || head->host == sh.hostIP) &&
                  head->method == "GET" && path == "/";
  if (accepted) {
    std::string state = param(query, "state");
    accepted = constantTimeEqual(state, sh.state);
    Wipe(state);
  }
  if (!accepted || sh.answered) return {notFound(), {}};
  sh.answered = true;
  callback cb{param(query, "code"), param(query, "error")};
  if (cb.code.empty() && cb.err.empty()) cb.err = "invalid_response";
  bool ok = cb.err.empty();
  return {page(ok), std::move(cb)};
}

}  // namespace

Result<std::unique_ptr<listener>> listener::Open(std::string state, ListenerLimits limits) {
  std::unique_ptr<listener> l(new listener());
  l->sh_ = std::make_shared<shared>();
  l->sh_->state = std::move(state);

  const int v4 = net::ListenLoopback(false, 0);
  const int port = v4 < 0 ? 0 : net::LocalPort(v4);
  if (port == 0) {
    if (v4 >= 0) ::close(v4);
    return Fail(ErrNoPort);
  }
  l->port_ = port;
  l->sh_->hostName = "localhost:" + std::to_string(port);
  l->sh_->hostIP = "127.0.0.1:" + std::to_string(port);
  std::vector<int> sockets{v4};
  // "localhost" may resolve to ::1 first; without IPv6 the browser falls back to IPv4.
  if (int v6 = net::ListenLoopback(true, port); v6 >= 0) sockets.push_back(v6);

  net::BoundedRules rules{
      .maxHeadBytes = kMaxHeaderBytes,
      .maxConnections = kMaxConnections,
      .limits = limits,
      .stopGrace = kCloseGrace,
      .tooLarge = tooLarge(),
      .respond =
          [sh = l->sh_](std::string_view block) {
            reply r = respond(*sh, block);
            net::BoundedAnswer a{std::move(r.out), {}, {}};
            // The page is on its way before the sign-in goes on and closes us.
            if (r.result) {
              a.sent = [sh, cb = std::move(r.result)]() mutable {
                {
                  std::lock_guard lk(sh->mu);
                  sh->result.emplace(std::move(*cb));
                }
                sh->cv.notify_all();
              };
            }
            return a;
          },
  };
  auto server = net::BoundedServer::Start(std::move(sockets), std::move(rules));
  if (!server) return Fail(Wrap("auth: luisteraar", server.error()));
  l->server_ = std::move(*server);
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
  if (server_) server_->Stop();
}

}  // namespace zelvo::auth
