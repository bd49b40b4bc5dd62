// The sign-in listener over cpp-httplib: one server per bound address,
// one shared handler with a once-only guard, and a single-entry result.
#include "auth/listener.h"

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "auth/internal.h"
#include "base/random.h"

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
  std::atomic<bool> answered{false};

  std::mutex mu;
  std::condition_variable_any cv;
  std::optional<callback> result;  // guarded by mu

  ~shared() { Wipe(state); }
};

namespace {

// Set by a serving thread when its server has stopped.
struct doneFlag {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;  // guarded by mu
};

void notFound(httplib::Response& w) {
  w.status = 404;
  w.set_content("404 page not found", "text/plain; charset=utf-8");
}

void page(httplib::Response& w, bool ok) {
  w.status = 200;
  w.set_header("Cache-Control", "no-store");
  w.set_header("Referrer-Policy", "no-referrer");
  w.set_header("X-Content-Type-Options", "nosniff");
  w.set_header("Content-Security-Policy", "default-src 'none'; frame-ancestors 'none'");
  std::string body = "<!doctype html><html lang=\"nl\"><meta charset=\"utf-8\"><title>Zelvo</title><p>";
  body += ok ? kPageSuccess : kPageFailure;
  body += "</p></html>";
  w.set_content(body, "text/html; charset=utf-8");
}

size_t headerBytes(const httplib::Request& r) {
  size_t n = r.method.size() + r.target.size() + r.version.size() + 4;
  for (const auto& [k, v] : r.headers) n += k.size() + v.size() + 4;
  return n;
}

httplib::Server::HandlerResponse handle(listener::shared& sh, const httplib::Request& r, httplib::Response& w) {
  // The library reads all header lines before any handler runs; the limit
  // is applied here, as the status a browser understands.
  if (headerBytes(r) > kMaxHeaderBytes) {
    w.status = 431;
    w.set_content("431 Request Header Fields Too Large", "text/plain; charset=utf-8");
    return httplib::Server::HandlerResponse::Handled;
  }
  // Only the exact loopback names: a page on another origin that makes the
  // browser send a request here carries its own Host (DNS rebinding).
  std::string host = r.get_header_value("Host");
  bool accepted = (host == sh.hostName || host == sh.hostIP) && r.method == "GET" && r.path == "/" &&
                  constantTimeEqual(r.get_param_value("state"), sh.state);
  if (!accepted || sh.answered.exchange(true)) {
    notFound(w);
    return httplib::Server::HandlerResponse::Handled;
  }
  callback cb{r.get_param_value("code"), r.get_param_value("error")};
  if (cb.code.empty() && cb.err.empty()) cb.err = "invalid_response";
  page(w, cb.err.empty());
  {
    std::lock_guard lk(sh.mu);
    sh.result.emplace(std::move(cb));
  }
  sh.cv.notify_all();
  return httplib::Server::HandlerResponse::Handled;
}

std::shared_ptr<httplib::Server> makeServer(const std::shared_ptr<listener::shared>& sh) {
  auto s = std::make_shared<httplib::Server>();
  s->new_task_queue = [] { return new httplib::ThreadPool(4); };
  // No SO_REUSEPORT (the library's default): no other socket may share the port.
  s->set_socket_options([](socket_t) {});
  // One request per connection, so that closing never waits on an idle
  // kept-alive connection longer than the header limit.
  s->set_keep_alive_max_count(1);
  s->set_keep_alive_timeout(10);
  s->set_read_timeout(10, 0);
  s->set_write_timeout(15, 0);
  s->set_pre_routing_handler(
      [sh](const httplib::Request& r, httplib::Response& w) { return handle(*sh, r, w); });
  return s;
}

}  // namespace

struct listener::served {
  std::shared_ptr<httplib::Server> srv;
  std::shared_ptr<doneFlag> done = std::make_shared<doneFlag>();
  std::thread th;
};

Result<std::unique_ptr<listener>> listener::Open(std::string state) {
  std::unique_ptr<listener> l(new listener());
  l->sh_ = std::make_shared<shared>();
  l->sh_->state = std::move(state);

  auto v4 = makeServer(l->sh_);
  int port = v4->bind_to_any_port("127.0.0.1");
  if (port <= 0) return Fail(ErrNoPort);
  l->port_ = port;
  l->sh_->hostName = "localhost:" + std::to_string(port);
  l->sh_->hostIP = "127.0.0.1:" + std::to_string(port);
  std::vector<std::shared_ptr<httplib::Server>> bound{v4};
  // "localhost" may resolve to ::1 first; without IPv6 the browser falls back to IPv4.
  auto v6 = makeServer(l->sh_);
  if (v6->bind_to_port("::1", port)) bound.push_back(v6);

  for (auto& srv : bound) {
    auto s = std::make_shared<served>();
    s->srv = srv;
    s->th = std::thread([srv, done = s->done] {
      srv->listen_after_bind();
      {
        std::lock_guard lk(done->mu);
        done->done = true;
      }
      done->cv.notify_all();
    });
    // stop() does nothing before the accept loop runs, so a listener closed
    // right away would serve on; wait until it runs (or has failed).
    while (!srv->is_running()) {
      std::unique_lock lk(s->done->mu);
      if (s->done->done) break;
      s->done->cv.wait_for(lk, std::chrono::milliseconds(1));
    }
    l->servers_.push_back(std::move(s));
  }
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
  for (auto& s : servers_) s->srv->stop();
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  for (auto& s : servers_) {
    bool done = false;
    {
      std::unique_lock lk(s->done->mu);
      done = s->done->cv.wait_until(lk, deadline, [&] { return s->done->done; });
    }
    // A connection still reading a slow request keeps its server busy
    // until its read limit; its thread owns what it needs and ends then.
    if (done) {
      s->th.join();
    } else {
      s->th.detach();
    }
  }
  servers_.clear();
}

}  // namespace zelvo::auth
