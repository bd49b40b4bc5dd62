#include "net/curl_transport.h"

#include <curl/curl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "base/build_settings.h"
#include "base/strings.h"
#include "net/desktop_proxy.h"
#include "net/limiter.h"
#include "net/url.h"

namespace zelvo::net {

namespace {

using namespace std::chrono_literals;

constexpr const char* kTLS13Suites = "TLS_AES_128_GCM_SHA256:TLS_AES_256_GCM_SHA384:TLS_CHACHA20_POLY1305_SHA256";

constexpr int64_t kLargeBody = 512 * 1024;
// Bodies from this size on count against the upload limit: sealed chunks.
// The service's small requests do not queue behind them, which would make
// every click wait and could look like a stall.
constexpr int64_t kLimitedBody = 64 * 1024;

Duration orDefault(Duration d, Duration def) { return d.count() > 0 ? d : def; }

long millis(Duration d) { return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count()); }
long seconds(Duration d) {
  return std::max(1L, static_cast<long>(std::chrono::duration_cast<std::chrono::seconds>(d).count()));
}

bool tokenChar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::strchr("!#$%&'*+-.^_`|~", c) != nullptr && c != '\0';
}
bool validToken(std::string_view s) { return !s.empty() && std::all_of(s.begin(), s.end(), tokenChar); }
bool validValue(std::string_view s) { return s.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos; }

std::string env(const char* lower, const char* upper) {
  const char* v = std::getenv(lower);
  if ((!v || !*v) && upper) v = std::getenv(upper);
  return v ? v : "";
}

// The proxy settings of the environment, read once, as libcurl would read
// them for each transfer. Plain-http requests only look at the lower-case
// http_proxy, which a CGI-style environment cannot set from a request header.
struct ProxyEnv {
  std::string http = env("http_proxy", nullptr);
  std::string https = env("https_proxy", "HTTPS_PROXY");
  std::string all = env("all_proxy", "ALL_PROXY");
  // Whether the environment names any proxy; if not, the desktop's
  // settings are asked.
  bool any = !http.empty() || !https.empty() || !all.empty();
  // The hosts that never go through a proxy: whatever the environment
  // says, plus every loopback address.
  std::string none = [] {
    std::string list = env("no_proxy", "NO_PROXY");
    if (list == "*") return list;
    if (!list.empty()) list += ",";
    return list + "localhost,127.0.0.0/8,::1";
  }();

  // The proxy for a URL; empty for none.
  const std::string& For(std::string_view url) const {
    std::string head = LowerASCII(url.substr(0, 8));
    bool tls = head == "https://";
    const std::string& p = tls ? https : http;
    return p.empty() ? all : p;
  }
};

// One exchange in flight. It lives on the caller's stack; its worker's
// thread uses it until it marks it done.
struct Transfer {
  const Request* req = nullptr;
  std::string origin;  // where it goes, for choosing a worker that may hold a connection there
  size_t slot = 0;     // the worker it runs on
  CURL* easy = nullptr;
  curl_slist* headers = nullptr;
  char errbuf[CURL_ERROR_SIZE] = {};

  // Worker thread only, once added.
  int64_t bodyLen = 0;
  size_t piece = 0, offset = 0;
  bool sent = false;  // the whole request went to libcurl
  Clock::time_point sentAt;
  bool finalHeaders = false;
  bool limitKnown = false;
  size_t keep = 0, dropped = 0;
  bool overLimit = false;
  bool headerTimeout = false;
  // Stall watch: whether the connection is up and the request going out,
  // the byte counts last seen and when they last grew.
  bool connected = false;
  curl_off_t upSeen = 0, downSeen = 0;
  Clock::time_point movedAt;
  bool stalled = false;
  long proxyStatus = 0;  // the proxy's answer to CONNECT, 0 without one
  // Upload limit: the limiter the body draws from (none: unlimited), and
  // whether the transfer is paused until the limiter has bytes again.
  Limiter* limiter = nullptr;
  bool throttled = false;
  Clock::time_point throttledAt;
  Response resp;

  std::atomic<bool> cancel{false};

  // Guarded by the worker's mu_.
  bool done = false;
  CURLcode result = CURLE_OK;
  std::condition_variable cv;

  void markSent() {
    if (!sent) {
      sent = true;
      sentAt = Clock::now();
    }
  }
};

size_t onWrite(char* p, size_t size, size_t n, void* ud) {
  auto* t = static_cast<Transfer*>(ud);
  size_t len = size * n;
  if (!t->limitKnown) {
    t->limitKnown = true;
    long status = 0;
    curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &status);
    t->keep = t->req->limit ? t->req->limit(static_cast<int>(status)) : kDefaultBodyLimit;
    curl_off_t expected = -1;
    curl_easy_getinfo(t->easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &expected);
    if (expected > 0) t->resp.body.reserve(std::min(t->keep, static_cast<size_t>(expected)));
  }
  size_t take = std::min(len, t->keep - t->resp.body.size());
  t->resp.body.insert(t->resp.body.end(), p, p + take);
  if (take < len) {
    t->resp.truncated = true;
    t->dropped += len - take;
    if (t->dropped > kDiscardLimit) {
      t->overLimit = true;
      return 0;  // ends the transfer and closes the connection
    }
  }
  return len;
}

size_t onHeader(char* p, size_t size, size_t n, void* ud) {
  auto* t = static_cast<Transfer*>(ud);
  std::string_view line = TrimSpace(std::string_view(p, size * n));
  if (line.starts_with("HTTP/")) {
    // A new header block: an interim 1xx answer is followed by the real one.
    t->resp.headers.Clear();
    size_t sp = line.find(' ');
    int code = 0;
    for (size_t i = sp == std::string_view::npos ? line.size() : sp + 1; i < line.size() && line[i] >= '0' && line[i] <= '9'; ++i) {
      code = code * 10 + (line[i] - '0');
    }
    if (code >= 200) t->finalHeaders = true;
    return size * n;
  }
  size_t colon = line.find(':');
  if (colon != std::string_view::npos && colon > 0) {
    t->resp.headers.Add(TrimSpace(line.substr(0, colon)), TrimSpace(line.substr(colon + 1)));
  }
  return size * n;
}

size_t onRead(char* buf, size_t size, size_t n, void* ud) {
  auto* t = static_cast<Transfer*>(ud);
  if (t->cancel.load()) return CURL_READFUNC_ABORT;
  size_t room = size * n, out = 0;
  if (t->req->body && t->limiter) {
    const Body& b = *t->req->body;
    int64_t at = static_cast<int64_t>(t->offset);
    for (size_t i = 0; i < t->piece && i < b.size(); ++i) at += static_cast<int64_t>(b[i].size());
    size_t left = static_cast<size_t>(std::max<int64_t>(t->bodyLen - at, 0));
    size_t granted = left == 0 ? 0 : t->limiter->Take(std::min(room, left), Clock::now());
    if (left > 0 && granted == 0) {
      if (!t->throttled) t->throttledAt = Clock::now();
      t->throttled = true;
      return CURL_READFUNC_PAUSE;
    }
    t->throttled = false;
    room = granted;
  }
  if (t->req->body) {
    const Body& b = *t->req->body;
    while (out < room && t->piece < b.size()) {
      const auto& pc = b[t->piece];
      size_t k = std::min(room - out, pc.size() - t->offset);
      if (k) std::memcpy(buf + out, pc.data() + t->offset, k);
      out += k;
      t->offset += k;
      if (t->offset == pc.size()) {
        ++t->piece;
        t->offset = 0;
      }
    }
    while (t->piece < b.size() && b[t->piece].empty()) ++t->piece;  // libcurl stops asking at the length
    if (t->piece == b.size()) t->markSent();
  } else {
    t->markSent();
  }
  return out;
}

// libcurl rewinds the body when it sends the request again on a fresh
// connection (a kept-alive one that the server had closed).
int onSeek(void* ud, curl_off_t off, int origin) {
  auto* t = static_cast<Transfer*>(ud);
  if (origin != SEEK_SET || off < 0 || off > t->bodyLen) return CURL_SEEKFUNC_CANTSEEK;
  t->piece = 0;
  t->offset = 0;
  t->sent = false;
  auto left = static_cast<size_t>(off);
  const Body& b = t->req->body ? *t->req->body : Body{};
  while (t->piece < b.size() && left >= b[t->piece].size()) {
    left -= b[t->piece].size();
    ++t->piece;
  }
  t->offset = left;
  return CURL_SEEKFUNC_OK;
}

int onPrereq(void* ud, char*, char*, int, int) {
  auto* t = static_cast<Transfer*>(ud);
  t->sent = false;
  t->connected = true;
  t->movedAt = Clock::now();
  if (t->bodyLen == 0) t->markSent();
  return CURL_PREREQFUNC_OK;
}

int onProgress(void* ud, curl_off_t, curl_off_t dlnow, curl_off_t, curl_off_t ulnow) {
  auto* t = static_cast<Transfer*>(ud);
  if (ulnow != t->upSeen || dlnow != t->downSeen) {
    t->upSeen = ulnow;
    t->downSeen = dlnow;
    t->movedAt = Clock::now();
  }
  return t->cancel.load() ? 1 : 0;
}

// Whether the stall bound applies now: from the moment the request may go
// out on its connection to the end of the answer, the server's time to
// begin its answer included (a service or storage that has not begun to
// answer in that long is as good as gone, and a retry costs one request),
// but not while connecting, which the connect timeout bounds. libcurl's own
// low-speed limit would do much the same, but it counts whole seconds, and
// it cannot tell time spent held back by the upload limit from a stall.
bool watched(const Transfer& t) { return t.connected && !t.throttled; }

// Settings of each new socket that libcurl has no option for in this
// version: how many keep-alive probes go unanswered before the connection
// counts as dead, and how long sent data may stay unacknowledged (which
// also bounds a peer that keeps its receive window shut).
struct SocketTuning {
  int keepCount = 3;
  unsigned userTimeoutMs = 0;
};

int onSocket(void* ud, curl_socket_t fd, curlsocktype purpose) {
  if (purpose != CURLSOCKTYPE_IPCXN) return CURL_SOCKOPT_OK;
  const auto* s = static_cast<const SocketTuning*>(ud);
  // Failures leave the kernel's defaults, which are slower but safe: not
  // worth losing the connection for (a Unix socket to a proxy has neither).
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &s->keepCount, sizeof s->keepCount);
  ::setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &s->userTimeoutMs, sizeof s->userTimeoutMs);
  return CURL_SOCKOPT_OK;
}

void cleanup(Transfer& t) {
  if (t.easy) curl_easy_cleanup(t.easy);
  t.easy = nullptr;
  curl_slist_free_all(t.headers);
  t.headers = nullptr;
}

// Chooses the worker for each transfer: the least busy one and, among
// those, the one that last finished a transfer to the same origin, because
// its connection cache probably still holds that connection. Sequential
// requests therefore stay on one kept-alive connection, and concurrent ones
// spread over the threads.
class Dispatch {
 public:
  explicit Dispatch(size_t workers) : load_(workers) {}

  size_t Pick(const std::string& origin) {
    std::lock_guard lk(mu_);
    size_t best = 0;
    uint64_t bestSeen = 0;
    for (size_t i = 0; i < load_.size(); ++i) {
      uint64_t seen = lastServedLocked(i, origin);
      if (i == 0 || load_[i].active < load_[best].active ||
          (load_[i].active == load_[best].active && seen > bestSeen)) {
        best = i;
        bestSeen = seen;
      }
    }
    ++load_[best].active;
    return best;
  }

  void Done(size_t worker, const std::string& origin) {
    std::lock_guard lk(mu_);
    Load& l = load_[worker];
    --l.active;
    auto it = std::find_if(l.served.begin(), l.served.end(), [&](const auto& s) { return s.first == origin; });
    if (it == l.served.end()) {
      // A worker's cache keeps few connections, so few origins are worth remembering.
      if (l.served.size() >= kRemembered) {
        l.served.erase(std::min_element(l.served.begin(), l.served.end(),
                                        [](const auto& a, const auto& b) { return a.second < b.second; }));
      }
      it = l.served.insert(l.served.end(), {origin, 0});
    }
    it->second = ++seq_;
  }

 private:
  static constexpr size_t kRemembered = 16;

  struct Load {
    int active = 0;
    std::vector<std::pair<std::string, uint64_t>> served;  // origin, when it last finished a transfer there
  };

  uint64_t lastServedLocked(size_t worker, const std::string& origin) const {
    for (const auto& [o, seq] : load_[worker].served) {
      if (o == origin) return seq;
    }
    return 0;
  }

  std::mutex mu_;
  std::vector<Load> load_;  // guarded by mu_
  uint64_t seq_ = 0;        // guarded by mu_
};

// One thread driving its own multi handle, and so its own cache of
// kept-alive connections. libcurl cannot share a connection cache between
// threads safely, so each worker keeps its own; the DNS and TLS session
// caches are shared between workers through the transport's share handle.
class Worker {
 public:
  Worker(size_t slot, Dispatch& dispatch, long maxConnects, Duration headerTimeout, Duration stallTimeout)
      : slot_(slot),
        dispatch_(dispatch),
        headerTimeout_(headerTimeout),
        stallTimeout_(stallTimeout),
        multi_(curl_multi_init()) {
    curl_multi_setopt(multi_, CURLMOPT_MAXCONNECTS, maxConnects);
    thread_ = std::thread([this] { loop(); });
  }

  ~Worker() {
    {
      std::lock_guard lk(mu_);
      closing_ = true;
    }
    curl_multi_wakeup(multi_);
    thread_.join();
    curl_multi_cleanup(multi_);
  }

  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;

  // Hands a prepared transfer to the thread.
  void Start(Transfer& t) {
    {
      std::lock_guard lk(mu_);
      incoming_.push_back(&t);
    }
    curl_multi_wakeup(multi_);
  }

  // Makes the thread look at its transfers now; safe from any thread.
  void Wake() { curl_multi_wakeup(multi_); }

  // Until the thread is done with `t` (after which the caller may free it).
  void Wait(Transfer& t) {
    std::unique_lock lk(mu_);
    t.cv.wait(lk, [&] { return t.done; });
  }

 private:
  // Takes the transfer out of the multi handle and wakes its caller.
  void finish(Transfer* t, CURLcode rc) {
    curl_multi_remove_handle(multi_, t->easy);
    long status = 0;
    curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &status);
    t->resp.status = static_cast<int>(status);
    curl_easy_getinfo(t->easy, CURLINFO_HTTP_CONNECTCODE, &t->proxyStatus);
    cleanup(*t);
    // Before the caller wakes: its next request must see this worker as free.
    dispatch_.Done(slot_, t->origin);
    std::lock_guard lk(mu_);
    t->result = rc;
    t->done = true;
    t->cv.notify_one();  // under the lock: the caller may free t once it sees done
  }

  void loop() {
    std::vector<Transfer*> active;
    for (;;) {
      std::vector<Transfer*> fresh;
      {
        std::lock_guard lk(mu_);
        if (closing_ && incoming_.empty() && active.empty()) return;
        fresh.swap(incoming_);
      }
      for (Transfer* t : fresh) {
        if (curl_multi_add_handle(multi_, t->easy) != CURLM_OK) {
          finish(t, CURLE_FAILED_INIT);
        } else {
          active.push_back(t);
        }
      }
      auto endWith = [&](auto pred, CURLcode rc) {
        std::erase_if(active, [&](Transfer* t) {
          if (!pred(t)) return false;
          finish(t, rc);
          return true;
        });
      };
      auto now = Clock::now();
      endWith([](Transfer* t) { return t->cancel.load(); }, CURLE_ABORTED_BY_CALLBACK);
      endWith(
          [&](Transfer* t) {
            if (t->finalHeaders || !t->sent || now - t->sentAt < headerTimeout_) return false;
            t->headerTimeout = true;
            return true;
          },
          CURLE_OPERATION_TIMEDOUT);
      endWith(
          [&](Transfer* t) {
            if (!watched(*t) || now - t->movedAt < stallTimeout_) return false;
            t->stalled = true;
            return true;
          },
          CURLE_OPERATION_TIMEDOUT);

      // Uploads held back by the limit go on, longest held first, once it
      // has bytes again; the time held is no stall.
      std::vector<Transfer*> held;
      for (Transfer* t : active) {
        if (t->throttled) held.push_back(t);
      }
      std::sort(held.begin(), held.end(), [](Transfer* a, Transfer* b) { return a->throttledAt < b->throttledAt; });
      for (Transfer* t : held) {
        if (t->limiter->ReadyAt(now) > now) break;
        t->throttled = false;
        t->movedAt = now;
        curl_easy_pause(t->easy, CURLPAUSE_CONT);  // may call onRead, which may hold it again
      }

      int running = 0;
      curl_multi_perform(multi_, &running);
      int left = 0;
      while (CURLMsg* msg = curl_multi_info_read(multi_, &left)) {
        if (msg->msg != CURLMSG_DONE) continue;
        CURL* easy = msg->easy_handle;
        CURLcode rc = msg->data.result;
        Transfer* t = nullptr;
        curl_easy_getinfo(easy, CURLINFO_PRIVATE, &t);
        std::erase(active, t);
        finish(t, rc);
      }

      // Sleep until libcurl has work, a caller wakes us, or the nearest
      // response-header or stall deadline.
      auto wait = 1000ms;
      now = Clock::now();
      auto until = [&](Clock::time_point at) {
        auto due = std::chrono::duration_cast<std::chrono::milliseconds>(at - now);
        wait = std::clamp(due + 1ms, 1ms, wait);
      };
      for (Transfer* t : active) {
        if (!t->finalHeaders && t->sent) until(t->sentAt + headerTimeout_);
        if (watched(*t)) until(t->movedAt + stallTimeout_);
        // A change of the limit is seen within a quarter of a second.
        if (t->throttled) until(std::min(t->limiter->ReadyAt(now), now + 250ms));
      }
      curl_multi_poll(multi_, nullptr, 0, static_cast<int>(wait.count()), nullptr);
    }
  }

  const size_t slot_;
  Dispatch& dispatch_;
  const Duration headerTimeout_;
  const Duration stallTimeout_;
  CURLM* const multi_;  // this worker's thread only, except curl_multi_wakeup

  std::mutex mu_;
  std::vector<Transfer*> incoming_;  // guarded by mu_
  bool closing_ = false;             // guarded by mu_
  std::thread thread_;
};

size_t workerCount(int asked) {
  if (asked > 0) return static_cast<size_t>(asked);
  return std::clamp<size_t>(std::thread::hardware_concurrency(), 1, 4);
}

class CurlTransport final : public Transport {
 public:
  explicit CurlTransport(const Options& o)
      : connectMs_(millis(orDefault(o.connectTimeout, 15s) + orDefault(o.tlsHandshakeTimeout, 15s))),
        keepAliveSec_(seconds(orDefault(o.keepAlive, 30s))),
        headerTimeout_(orDefault(o.responseHeaderTimeout, 300s)),
        stallTimeout_(orDefault(o.stallTimeout, 30s)),
        limiter_(o.uploadLimit ? o.uploadLimit : ProgramLimiter()),
        expectMs_(millis(orDefault(o.expectContinueTimeout, 1s))),
        idleSec_(seconds(orDefault(o.idleConnTimeout, 90s))),
        proxy_(),
        caFile_(testCAFile()),
        dispatch_(workerCount(o.workers)) {
    share_ = curl_share_init();
    curl_share_setopt(share_, CURLSHOPT_LOCKFUNC, &CurlTransport::lockShare);
    curl_share_setopt(share_, CURLSHOPT_UNLOCKFUNC, &CurlTransport::unlockShare);
    curl_share_setopt(share_, CURLSHOPT_USERDATA, this);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    // The idle connections are spread over the workers' caches, so that
    // all together keep no more than the limit.
    size_t n = workerCount(o.workers);
    long idle = o.maxIdleConns > 0 ? o.maxIdleConns : 16;
    long each = std::max(1L, idle / static_cast<long>(n));
    tuning_.userTimeoutMs = static_cast<unsigned>(millis(stallTimeout_));
    for (size_t i = 0; i < n; ++i) {
      workers_.push_back(std::make_unique<Worker>(i, dispatch_, each, headerTimeout_, stallTimeout_));
    }
  }

  ~CurlTransport() override {
    workers_.clear();  // ends the threads and closes their connections
    curl_share_cleanup(share_);
  }

  Result<Response> RoundTrip(const Context& ctx, const Request& req) override {
    if (ctx.Done()) return Fail(ctx.Error());
    Transfer t;
    t.req = &req;
    if (Err e = prepare(t)) {
      cleanup(t);
      return Fail(e);
    }
    t.origin = OriginOf(req.url);
    t.slot = dispatch_.Pick(t.origin);
    Worker& w = *workers_[t.slot];
    w.Start(t);
    {
      std::stop_callback onStop(ctx.Token(), [&t, &w] {
        t.cancel.store(true);
        w.Wake();
      });
      w.Wait(t);
    }
    CURLcode rc = t.result;
    // The proxy's 407 to the tunnel for an https request (every request to
    // the service and its storage): the program has no credentials to offer.
    if (t.proxyStatus == 407) return Fail(Err::WithPayload(TransportError{rc}, ErrProxyAuth.Text(), ErrProxyAuth));
    if (rc == CURLE_OK || (rc == CURLE_WRITE_ERROR && t.overLimit)) return std::move(t.resp);
    if (ctx.Done()) return Fail(ctx.Error());
    if (t.stalled) {
      return Fail(Err::WithPayload(TransportError{CURLE_OPERATION_TIMEDOUT, true},
                                   ErrTransport.Text() + ": de verbinding staat stil", ErrTransport));
    }
    if (t.headerTimeout) {
      return Fail(Err::WithPayload(TransportError{CURLE_OPERATION_TIMEDOUT},
                                   ErrTransport.Text() + ": geen antwoord binnen de wachttijd", ErrTransport));
    }
    if (rc == CURLE_URL_MALFORMAT || rc == CURLE_UNSUPPORTED_PROTOCOL) {
      return Fail(Err::WithPayload(TransportError{rc}, ErrBadRequest.Text() + ": " + curl_easy_strerror(rc),
                                   ErrBadRequest));
    }
    std::string text = ErrTransport.Text() + ": " + curl_easy_strerror(rc);
    if (t.errbuf[0]) text += " (" + std::string(TrimSpace(t.errbuf)) + ")";
    return Fail(Err::WithPayload(TransportError{rc}, std::move(text), ErrTransport));
  }

 private:
  static void lockShare(CURL*, curl_lock_data d, curl_lock_access, void* u) {
    static_cast<CurlTransport*>(u)->shareMu_[d].lock();
  }
  static void unlockShare(CURL*, curl_lock_data d, void* u) { static_cast<CurlTransport*>(u)->shareMu_[d].unlock(); }

  Err prepare(Transfer& t) {
    const Request& req = *t.req;
    if (!validToken(req.method)) return Wrap("methode", ErrBadRequest);
    for (const auto& [k, v] : req.headers.Fields()) {
      if (!validToken(k) || !validValue(v)) return Wrap("kopregel", ErrBadRequest);
    }
    if (req.url.find_first_of(std::string_view("\r\n\0 ", 4)) != std::string::npos) return Wrap("URL", ErrBadRequest);
    t.easy = curl_easy_init();
    if (!t.easy) return Wrap("curl", ErrTransport);
    CURL* e = t.easy;
    curl_easy_setopt(e, CURLOPT_PRIVATE, &t);
    curl_easy_setopt(e, CURLOPT_URL, req.url.c_str());
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(e, CURLOPT_PROXY_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(e, CURLOPT_PROXY_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(e, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
    // TLS 1.3 with AES-128-GCM first: a server that follows the client's
    // order then spends four fewer AES rounds a block on every byte, and
    // chunk bodies are sealed under a 256-bit file key before TLS sees them,
    // so the channel's own key guards only requests and answers, where 128
    // bits is ample. All three suites stay offered; the server still picks.
    curl_easy_setopt(e, CURLOPT_TLS13_CIPHERS, kTLS13Suites);
    if (!caFile_.empty()) curl_easy_setopt(e, CURLOPT_CAINFO, caFile_.c_str());
    // An empty proxy text keeps libcurl from looking at the environment itself.
    std::string proxy = proxy_.For(req.url);
    if (proxy.empty() && !proxy_.any) proxy = desktop_.For(req.url);
    curl_easy_setopt(e, CURLOPT_PROXY, proxy.c_str());  // libcurl keeps its own copy
    curl_easy_setopt(e, CURLOPT_NOPROXY, proxy_.none.c_str());
    curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, connectMs_);
    curl_easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_easy_setopt(e, CURLOPT_TCP_KEEPIDLE, keepAliveSec_);
    curl_easy_setopt(e, CURLOPT_TCP_KEEPINTVL, 5L);
    curl_easy_setopt(e, CURLOPT_SOCKOPTFUNCTION, &onSocket);
    curl_easy_setopt(e, CURLOPT_SOCKOPTDATA, &tuning_);
    curl_easy_setopt(e, CURLOPT_EXPECT_100_TIMEOUT_MS, expectMs_);
    curl_easy_setopt(e, CURLOPT_MAXAGE_CONN, idleSec_);
    curl_easy_setopt(e, CURLOPT_SHARE, share_);
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t.errbuf);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &onWrite);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &onHeader);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, &onProgress);
    curl_easy_setopt(e, CURLOPT_XFERINFODATA, &t);
    curl_easy_setopt(e, CURLOPT_PREREQFUNCTION, &onPrereq);
    curl_easy_setopt(e, CURLOPT_PREREQDATA, &t);

    const std::string& m = req.method;
    bool wantsBody = req.body.has_value() || m == "POST" || m == "PUT" || m == "PATCH";
    t.bodyLen = req.BodyLength();
    if (t.bodyLen >= kLimitedBody) t.limiter = limiter_.get();
    if (m == "HEAD") {
      curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
    } else if (wantsBody) {
      curl_easy_setopt(e, CURLOPT_UPLOAD, 1L);
      curl_easy_setopt(e, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(t.bodyLen));
      // Large bodies (sealed chunks) go out in fewer, larger writes than
      // libcurl's 64 KiB default: fewer callbacks and system calls a block.
      if (t.bodyLen >= kLargeBody) curl_easy_setopt(e, CURLOPT_UPLOAD_BUFFERSIZE, static_cast<long>(kLargeBody));
      curl_easy_setopt(e, CURLOPT_READFUNCTION, &onRead);
      curl_easy_setopt(e, CURLOPT_READDATA, &t);
      curl_easy_setopt(e, CURLOPT_SEEKFUNCTION, &onSeek);
      curl_easy_setopt(e, CURLOPT_SEEKDATA, &t);
      if (m != "PUT") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, m.c_str());
    } else if (m != "GET") {
      curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, m.c_str());
    }

    auto add = [&](const std::string& line) -> bool {
      curl_slist* n = curl_slist_append(t.headers, line.c_str());
      if (!n) return false;
      t.headers = n;
      return true;
    };
    for (const auto& [k, v] : req.headers.Fields()) {
      // "Name;" is how libcurl is told to send a field with an empty value.
      if (!add(v.empty() ? k + ";" : k + ": " + v)) return Wrap("curl", ErrTransport);
    }
    // libcurl's own defaults that the caller did not ask for.
    if (!req.headers.Has("Accept") && !add("Accept:")) return Wrap("curl", ErrTransport);
    if (!req.headers.Has("Expect") && !add("Expect:")) return Wrap("curl", ErrTransport);
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, t.headers);
    return {};
  }

  const long connectMs_;
  const long keepAliveSec_;
  const Duration headerTimeout_;
  const Duration stallTimeout_;
  const std::shared_ptr<Limiter> limiter_;
  SocketTuning tuning_;
  const long expectMs_;
  const long idleSec_;
  const ProxyEnv proxy_;
  DesktopProxy desktop_;

  CURLSH* share_ = nullptr;
  // Tests and benchmarks only: the CAs that vouch for their loopback
  // servers. Empty, and never read, in every other build.
  static std::string testCAFile() {
    if constexpr (build::kTestTrust) {
      const char* f = std::getenv("ZELVO_TEST_CA_FILE");
      return f ? f : "";
    }
    return {};
  }
  const std::string caFile_;
  std::mutex shareMu_[CURL_LOCK_DATA_LAST];
  Dispatch dispatch_;
  std::vector<std::unique_ptr<Worker>> workers_;
};

}  // namespace

std::shared_ptr<Transport> NewCurlTransport(Options opts) {
  static std::once_flag init;
  std::call_once(init, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  return std::make_shared<CurlTransport>(opts);
}

std::shared_ptr<Transport> DefaultTransport() {
  static std::shared_ptr<Transport> t = NewCurlTransport();
  return t;
}

}  // namespace zelvo::net
