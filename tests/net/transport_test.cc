#include <curl/curl.h>
#include <unistd.h>
#include <sys/socket.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <map>
#include <optional>
#include <fstream>
#include <filesystem>
#include <set>
#include <thread>

#include "net/curl_transport.h"
#include "net/http.h"
#include "net/testing/server.h"
#include "support/matchers.h"
#include "support/relay.h"
#include "support/tempdir.h"

namespace zelvo::net {
namespace {

using namespace std::chrono_literals;
using zelvo::testing::IsErr;

std::span<const uint8_t> bytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// A body with a pattern, so that reordered or repeated pieces show.
std::string pattern(size_t n, char seed) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(seed + i % 251);
  return s;
}

// Signals once from a handler thread; the test waits for it.
class Latch {
 public:
  void Open() {
    std::lock_guard lk(mu_);
    open_ = true;
    cv_.notify_all();
  }
  void Reset() {
    std::lock_guard lk(mu_);
    open_ = false;
  }
  bool Wait(std::chrono::milliseconds d) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, d, [&] { return open_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

class TransportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto& h = srv_.Http();
    // Echoes what arrived, as "header=value" lines and the body's length.
    auto echo = [this](const httplib::Request& r, httplib::Response& w) {
      ++hits_;
      {
        std::lock_guard lk(mu_);
        ports_.insert(r.remote_port);
        lastBody_ = r.body;
      }
      std::string out = "method=" + r.method + "\n";
      for (const char* k : {"Content-Length", "Content-Type", "Accept", "Expect", "X-Test", "Transfer-Encoding"}) {
        out += std::string(k) + "=" + (r.has_header(k) ? r.get_header_value(k) : "<none>") + "\n";
      }
      out += "body=" + std::to_string(r.body.size()) + "\n";
      w.set_header("X-Reply", "yes");
      w.set_content(out, "text/plain");
    };
    h.Get("/echo", echo);
    h.Post("/echo", echo);
    h.Put("/echo", echo);
    h.Patch("/echo", echo);
    h.Delete("/echo", echo);
    // n bytes with the given status.
    auto sized = [this](const httplib::Request& r, httplib::Response& w) {
      ++hits_;
      {
        std::lock_guard lk(mu_);
        ports_.insert(r.remote_port);
      }
      w.status = r.has_param("status") ? std::stoi(r.get_param_value("status")) : 200;
      w.set_content(pattern(std::stoul(r.get_param_value("n")), 'a'), "application/octet-stream");
    };
    h.Get("/bytes", sized);
    // Holds the answer back until the server stops (or for ten minutes).
    h.Get("/stall", [this](const httplib::Request&, httplib::Response& w) {
      ++hits_;
      entered_.Open();
      srv_.Hold(10min);
      w.set_content("late", "text/plain");
    });
    // Sends the headers and one chunk of the body, then holds the rest back.
    h.Get("/trickle", [this](const httplib::Request&, httplib::Response& w) {
      w.set_chunked_content_provider("text/plain", [this](size_t, httplib::DataSink& sink) {
        sink.write("x", 1);
        entered_.Open();
        if (srv_.Hold(10min)) sink.done();
        return true;
      });
    });
    // Answers only once kGathered requests of the same round are inside, so
    // that a round is known to have been in flight all at once.
    h.Put("/gather", [this](const httplib::Request& r, httplib::Response& w) {
      std::unique_lock lk(mu_);
      ports_.insert(r.remote_port);
      int round = arrived_ / kGathered;
      ++arrived_;
      gathered_.notify_all();
      bool all = gathered_.wait_for(lk, 1min, [&] { return arrived_ >= (round + 1) * kGathered; });
      w.status = all ? 200 : 504;  // 504: the transport did not send them at once
      w.set_content("round " + std::to_string(round), "text/plain");
    });
    // Thinks a second and a half before it answers.
    h.Get("/think", [this](const httplib::Request&, httplib::Response& w) {
      srv_.Hold(1500ms);
      w.set_content("thought", "text/plain");
    });
    // A hundred bytes, a twentieth of a second apart: five seconds in all,
    // never silent for long.
    h.Get("/drip", [this](const httplib::Request&, httplib::Response& w) {
      auto left = std::make_shared<int>(100);
      w.set_chunked_content_provider("text/plain", [this, left](size_t, httplib::DataSink& sink) {
        if (!srv_.Hold(50ms)) return false;
        sink.write("d", 1);
        if (--*left == 0) sink.done();
        return true;
      });
    });
    // Keeps each body under its key ("k").
    h.Put("/keep", [this](const httplib::Request& r, httplib::Response& w) {
      std::lock_guard lk(mu_);
      kept_[r.get_param_value("k")] = r.body;
      w.set_content("ok", "text/plain");
    });
    ASSERT_TRUE(srv_.Start());
  }

  static constexpr int kGathered = 3;

  std::string url(std::string_view path) const { return srv_.Origin() + std::string(path); }
  size_t connections() {
    std::lock_guard lk(mu_);
    return ports_.size();
  }
  void forgetConnections() {
    std::lock_guard lk(mu_);
    ports_.clear();
  }

  // What the handlers use outlives the server.
  std::atomic<int> hits_{0};
  Latch entered_;
  std::mutex mu_;
  std::set<int> ports_;   // guarded by mu_
  std::string lastBody_;  // guarded by mu_
  int arrived_ = 0;       // guarded by mu_: requests that reached /gather
  std::map<std::string, std::string> kept_;  // guarded by mu_: bodies that reached /keep
  std::condition_variable gathered_;
  TestServer srv_;
  std::shared_ptr<Transport> tp_ = NewCurlTransport();
};

std::map<std::string, std::string> lines(std::string_view text) {
  std::map<std::string, std::string> out;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    if (nl == std::string_view::npos) nl = text.size();
    std::string_view line = text.substr(pos, nl - pos);
    size_t eq = line.find('=');
    if (eq != std::string_view::npos) out[std::string(line.substr(0, eq))] = std::string(line.substr(eq + 1));
    pos = nl + 1;
  }
  return out;
}

TEST_F(TransportTest, SendsMethodsBodiesAndOnlyTheHeadersGiven) {
  const std::string big = pattern(3 * 1024 * 1024 + 7, 'k');
  const std::string small = "tail";
  struct Case {
    const char* method;
    std::optional<Body> body;
    std::string length;   // Content-Length the server saw
    std::string content;  // the body it saw
  };
  std::vector<Case> cases = {
      {"GET", std::nullopt, "<none>", ""},
      {"DELETE", std::nullopt, "<none>", ""},
      {"POST", std::nullopt, "0", ""},  // servers may refuse a POST without a length
      {"PUT", Body{}, "0", ""},
      {"PATCH", Body{bytes("{}")}, "2", "{}"},
      {"PUT", Body{bytes(big), bytes(""), bytes(small)}, std::to_string(big.size() + small.size()), big + small},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.length);
    Request req;
    req.method = c.method;
    req.url = url("/echo");
    req.body = c.body;
    req.headers.Set("X-Test", "one");
    auto r = tp_->RoundTrip(Background(), req);
    ASSERT_OK(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->headers.Value("x-REPLY"), "yes");
    auto seen = lines(r->Text());
    EXPECT_EQ(seen["method"], c.method);
    EXPECT_EQ(seen["Content-Length"], c.length);
    EXPECT_EQ(seen["X-Test"], "one");
    // Nothing of libcurl's own: no default Accept, no Expect, no form type, no chunking.
    EXPECT_EQ(seen["Accept"], "<none>");
    EXPECT_EQ(seen["Expect"], "<none>");
    EXPECT_EQ(seen["Content-Type"], "<none>");
    EXPECT_EQ(seen["Transfer-Encoding"], "<none>");
    std::lock_guard lk(mu_);
    EXPECT_TRUE(lastBody_ == c.content) << "body of " << lastBody_.size() << " bytes differs";
  }
}

TEST_F(TransportTest, KeepsTheBodyUpToTheLimitOfItsStatus) {
  auto limitFor = [](int status) -> size_t { return status == 200 ? 1000 : 5; };
  struct Case {
    std::string query;
    BodyLimit limit;
    size_t kept;
    bool truncated;
    int status;
  };
  std::vector<Case> cases = {
      {"n=0", nullptr, 0, false, 200},
      {"n=65536", nullptr, 65536, false, 200},  // the default limit
      {"n=65537", nullptr, 65536, true, 200},
      {"n=1000", limitFor, 1000, false, 200},
      {"n=1001", limitFor, 1000, true, 200},
      {"n=1000&status=404", limitFor, 5, true, 404},
      {"n=10485760", [](int) { return size_t{10}; }, 10, true, 200},  // 10 MiB, mostly never read
      {"n=4194305", [](int) { return size_t{4194305}; }, 4194305, false, 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    Request req;
    req.url = url("/bytes?" + c.query);
    req.limit = c.limit;
    auto r = tp_->RoundTrip(Background(), req);
    ASSERT_OK(r);
    EXPECT_EQ(r->status, c.status);
    EXPECT_EQ(r->body.size(), c.kept);
    EXPECT_EQ(r->truncated, c.truncated);
    EXPECT_TRUE(r->Text() == std::string_view(pattern(c.kept, 'a'))) << "kept bytes are not the first ones";
  }
}

TEST_F(TransportTest, HeadHasNoBody) {
  Request req;
  req.method = "HEAD";
  req.url = url("/bytes?n=100");
  auto r = tp_->RoundTrip(Background(), req);
  ASSERT_OK(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_TRUE(r->body.empty());
  EXPECT_EQ(r->headers.Value("Content-Length"), "100");
}

TEST_F(TransportTest, ReusesTheConnectionUnlessABodyIsLeftUnread) {
  Request req;
  req.url = url("/bytes?n=10");
  for (int i = 0; i < 5; ++i) ASSERT_OK(tp_->RoundTrip(Background(), req));
  EXPECT_EQ(connections(), 1u);

  // A body a little past the limit is read to its end and thrown away,
  // so the connection serves the next request.
  req.url = url("/bytes?n=50000");
  req.limit = [](int) { return size_t{0}; };
  auto r = tp_->RoundTrip(Background(), req);
  ASSERT_OK(r);
  EXPECT_TRUE(r->truncated);
  req.url = url("/bytes?n=10");
  ASSERT_OK(tp_->RoundTrip(Background(), req));
  EXPECT_EQ(connections(), 1u);

  // Far past it, the connection is dropped rather than read to the end.
  req.url = url("/bytes?n=1048576");
  ASSERT_OK(tp_->RoundTrip(Background(), req));
  req.url = url("/bytes?n=10");
  ASSERT_OK(tp_->RoundTrip(Background(), req));
  EXPECT_EQ(connections(), 2u);
}

TEST_F(TransportTest, EndedContextAbortsTheExchangeWithItsOwnError) {
  enum Kind { kCancelWaitingForHeaders, kCancelDuringBody, kDeadline };
  for (Kind kind : {kCancelWaitingForHeaders, kCancelDuringBody, kDeadline}) {
    SCOPED_TRACE(kind);
    entered_.Reset();
    auto [ctx, cancel] = kind == kDeadline ? WithTimeout(Background(), 300ms) : WithCancel(Background());
    std::jthread canceller([&, cancel = cancel] {
      if (kind == kDeadline) return;
      if (entered_.Wait(1min)) cancel();
    });
    Request req;
    req.url = url(kind == kCancelDuringBody ? "/trickle" : "/stall");
    auto start = Clock::now();
    auto r = tp_->RoundTrip(ctx, req);
    auto took = Clock::now() - start;
    ASSERT_FALSE(r) << "a held answer completed";
    EXPECT_THAT(r, IsErr(kind == kDeadline ? DeadlineExceeded : Canceled));
    // Hang guard only: the answer is held for ten minutes, so a wide bound
    // still tells an abort from a wait for it, however slow the machine.
    EXPECT_LT(took, 60s);
  }
}

TEST_F(TransportTest, DoneContextSendsNothing) {
  auto [ctx, cancel] = WithCancel(Background());
  cancel();
  Request req;
  req.url = url("/echo");
  EXPECT_THAT(ErrOf(tp_->RoundTrip(ctx, req)), IsErr(Canceled));
  EXPECT_EQ(hits_.load(), 0);
}

TEST_F(TransportTest, MissingResponseHeadersAreATransportFailure) {
  auto tp = NewCurlTransport({.responseHeaderTimeout = 300ms});
  Request req;
  req.url = url("/stall");
  auto r = tp->RoundTrip(Background(), req);
  ASSERT_FALSE(r);
  EXPECT_THAT(r, IsErr(ErrTransport));
  EXPECT_FALSE(IsContextErr(r.error()));
}

// An exchange that moves no byte for the stall bound (its body going out,
// its answer coming in, or the server not beginning to answer) is given up;
// one that was reset fails at once; a slow answer that keeps moving is no
// stall. All failures are transport failures, which callers retry.
TEST_F(TransportTest, StalledOrDroppedConnectionsFailAndSlowAnswersDoNot) {
  enum Act { kNothing, kFreeze, kDrop };
  struct Case {
    const char* name;
    const char* method;
    const char* path;
    bool viaRelay;
    Act act;
    Duration stall;
    bool fails;
    int stalled;  // 1: the stall watch ended it; 0: it did not; -1: either (the
                  // kernel's limit on unacknowledged data may come first)
  } cases[] = {
      {"body frozen mid-way", "PUT", "/echo", true, kFreeze, 300ms, true, -1},
      {"answer held after its first byte", "GET", "/trickle", false, kNothing, 300ms, true, 1},
      {"connection reset mid-body", "PUT", "/echo", true, kDrop, 30s, true, 0},
      {"server does not begin to answer", "GET", "/think", false, kNothing, 300ms, true, 1},
      {"answer keeps dripping for over twice the bound", "GET", "/drip", false, kNothing, 2s, false, 0},
  };
  const std::string body = pattern(16 * 1024 * 1024, 'q');
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    zelvo::testing::Relay relay(srv_.Port());
    ASSERT_GT(relay.Port(), 0);
    auto tp = NewCurlTransport({.stallTimeout = c.stall});
    Request req;
    req.method = c.method;
    req.url = (c.viaRelay ? relay.Origin() : srv_.Origin()) + c.path;
    if (std::string_view(c.method) == "PUT") req.SetBody(bytes(body));
    if (c.act != kNothing) relay.FreezeAfter(256 * 1024);
    std::thread actor;
    if (c.act == kDrop) {
      actor = std::thread([&] {
        for (int i = 0; i < 30000 && !relay.Frozen(); ++i) std::this_thread::sleep_for(1ms);
        relay.Drop();
      });
    }
    auto r = tp->RoundTrip(Background(), req);
    if (actor.joinable()) actor.join();
    if (!c.fails) {
      ASSERT_TRUE(r) << r.error().Text();
      EXPECT_EQ(r->Text(), std::string(100, 'd'));
      continue;
    }
    ASSERT_FALSE(r) << "status " << r->status;
    EXPECT_THAT(r, IsErr(ErrTransport));
    EXPECT_FALSE(IsContextErr(r.error()));
    const auto* te = As<TransportError>(r.error());
    ASSERT_NE(te, nullptr);
    if (c.stalled >= 0) {
      EXPECT_EQ(te->stalled, c.stalled == 1) << r.error().Text();
    }
    if (c.act == kFreeze) {
      EXPECT_TRUE(relay.Frozen()) << "failed before the relay froze";
    }
  }
}

// Bodies held back by the upload limit (paused and resumed many times
// over) arrive whole and in order, also two at once from one limiter;
// small bodies do not wait for it.
TEST_F(TransportTest, LimitedUploadsArriveWhole) {
  auto limit = std::make_shared<Limiter>();
  limit->SetRate(8 * 1024 * 1024);
  auto tp = NewCurlTransport({.workers = 2, .uploadLimit = limit});
  const std::string a = pattern(2 * 1024 * 1024 + 17, 'a'), b = pattern(3 * 1024 * 1024 + 5, 'b');
  auto put = [&](const std::string& key, const std::string& body) {
    Request req;
    req.method = "PUT";
    req.url = url("/keep?k=" + key);
    req.body = Body{bytes(std::string_view(body).substr(0, 1000)), bytes(std::string_view(body).substr(1000))};
    auto r = tp->RoundTrip(Background(), req);
    EXPECT_TRUE(r && r->status == 200) << (r ? std::to_string(r->status) : r.error().Text());
  };
  std::thread other([&] { put("b", b); });
  put("a", a);
  other.join();
  {
    std::lock_guard lk(mu_);
    EXPECT_TRUE(kept_["a"] == a) << "a: " << kept_["a"].size() << " bytes";
    EXPECT_TRUE(kept_["b"] == b) << "b: " << kept_["b"].size() << " bytes";
  }
  // With the limiter's bucket empty, a small request still goes at once.
  limit->SetRate(1);
  Request small;
  small.method = "PUT";
  small.url = url("/echo");
  const std::string note = pattern(1000, 'n');
  small.SetBody(bytes(note));
  // Held back at one byte a second it would take a quarter of an hour.
  auto [ctx, cancel] = WithTimeout(Background(), 60s);
  auto r = tp->RoundTrip(ctx, small);
  cancel();
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_NE(r->Text().find("body=1000"), std::string::npos);
}

TEST_F(TransportTest, RefusedConnectionIsATransportFailure) {
  TestServer closed;
  ASSERT_TRUE(closed.Start());
  std::string gone = closed.Origin() + "/x";
  closed.Stop();
  Request req;
  req.url = gone;
  auto r = tp_->RoundTrip(Background(), req);
  ASSERT_FALSE(r);
  EXPECT_THAT(r, IsErr(ErrTransport));
  const auto* te = As<TransportError>(r.error());
  ASSERT_NE(te, nullptr);
  EXPECT_EQ(te->curlCode, CURLE_COULDNT_CONNECT);
}

TEST_F(TransportTest, HeaderInjectionIsRefusedBeforeSending) {
  for (auto [name, value] : std::vector<std::pair<std::string, std::string>>{
           {"X-Test", "a\r\nX-Evil: 1"}, {"X Bad", "v"}, {"", "v"}}) {
    Request req;
    req.url = url("/echo");
    req.headers.Set(name, value);
    EXPECT_THAT(ErrOf(tp_->RoundTrip(Background(), req)), IsErr(ErrBadRequest)) << name;
  }
  Request req;
  req.method = "GE T";
  req.url = url("/echo");
  EXPECT_THAT(ErrOf(tp_->RoundTrip(Background(), req)), IsErr(ErrBadRequest));
  EXPECT_EQ(hits_.load(), 0);
}

TEST_F(TransportTest, ServesManyCallersAtOnce) {
  constexpr int kThreads = 8, kEach = 15;
  std::atomic<int> ok{0};
  {
    std::vector<std::jthread> ts;
    for (int i = 0; i < kThreads; ++i) {
      ts.emplace_back([&, i] {
        std::string body = pattern(static_cast<size_t>(70000 + i * 1000), static_cast<char>('a' + i));
        for (int k = 0; k < kEach; ++k) {
          Request req;
          req.method = "PUT";
          req.url = url("/echo");
          req.SetBody(bytes(body));
          auto r = tp_->RoundTrip(Background(), req);
          if (r && lines(r->Text())["body"] == std::to_string(body.size())) ++ok;
        }
      });
    }
  }
  EXPECT_EQ(ok.load(), kThreads * kEach);
  EXPECT_LE(connections(), static_cast<size_t>(kThreads) * 2);  // reused, not one per request
}

// Concurrent exchanges are driven by separate worker threads (seen from
// the thread that asks for the body limit), and each worker keeps its
// connection for its next exchange, round after round.
TEST_F(TransportTest, ConcurrentExchangesSpreadOverWorkersAndKeepTheirConnections) {
  const std::string body = pattern(1024 * 1024, 'u');
  struct Case {
    int workers;
    size_t threads;  // distinct threads that drove one round
  };
  for (const Case& c : std::vector<Case>{{1, 1}, {4, kGathered}}) {
    SCOPED_TRACE("workers " + std::to_string(c.workers));
    auto tp = NewCurlTransport({.workers = c.workers});
    forgetConnections();
    for (int round = 0; round < 3; ++round) {
      std::mutex tmu;
      std::set<std::thread::id> drivers;  // guarded by tmu
      std::atomic<int> ok{0};
      {
        std::vector<std::jthread> callers;
        for (int i = 0; i < kGathered; ++i) {
          callers.emplace_back([&] {
            Request req;
            req.method = "PUT";
            req.url = url("/gather");
            req.SetBody(bytes(body));
            req.limit = [&](int) {
              std::lock_guard lk(tmu);
              drivers.insert(std::this_thread::get_id());
              return kDefaultBodyLimit;
            };
            auto r = tp->RoundTrip(Background(), req);
            if (r && r->status == 200) ++ok;
          });
        }
      }
      EXPECT_EQ(ok.load(), kGathered) << "round " << round;
      std::lock_guard lk(tmu);
      EXPECT_EQ(drivers.size(), c.threads) << "round " << round;
    }
    EXPECT_EQ(connections(), static_cast<size_t>(kGathered));
  }
}

// A worker that has just served an origin gets its next request, even when
// another worker that never went there is free too.
TEST_F(TransportTest, SequentialRequestsStayWithTheWorkerHoldingTheConnection) {
  auto tp = NewCurlTransport({.workers = 4});
  Latch release;
  TestServer slow;
  slow.Http().Get("/wait", [&](const httplib::Request&, httplib::Response& w) {
    entered_.Open();
    release.Wait(1min);
    w.set_content("done", "text/plain");
  });
  ASSERT_TRUE(slow.Start());

  // One worker is busy elsewhere while the first requests go to srv_.
  std::jthread busy([&] {
    Request req;
    req.url = slow.Origin() + "/wait";
    EXPECT_OK(tp->RoundTrip(Background(), req));
  });
  ASSERT_TRUE(entered_.Wait(1min));
  Request req;
  req.url = url("/bytes?n=10");
  for (int i = 0; i < 3; ++i) ASSERT_OK(tp->RoundTrip(Background(), req));
  release.Open();
  busy.join();
  // Now every worker is free; the requests still go where the connection is.
  for (int i = 0; i < 3; ++i) ASSERT_OK(tp->RoundTrip(Background(), req));
  EXPECT_EQ(connections(), 1u);
}

TEST_F(TransportTest, ProxyComesFromTheEnvironmentButNotForLoopback) {
  std::atomic<int> proxied{0};
  std::mutex mu;
  std::string target;  // guarded by mu
  TestServer proxy;
  proxy.Http().Get(".*", [&](const httplib::Request& r, httplib::Response& w) {
    ++proxied;
    std::lock_guard lk(mu);
    target = r.target;
    w.set_content("via proxy", "text/plain");
  });
  ASSERT_TRUE(proxy.Start());
  ::setenv("http_proxy", proxy.Origin().c_str(), 1);
  ::unsetenv("no_proxy");
  ::unsetenv("NO_PROXY");
  auto tp = NewCurlTransport();
  ::unsetenv("http_proxy");

  Request req;
  req.url = "http://zelvo-proxy-check.invalid/some/path?q=1";
  auto r = tp->RoundTrip(Background(), req);
  ASSERT_OK(r);
  EXPECT_EQ(r->Text(), "via proxy");
  {
    std::lock_guard lk(mu);
    EXPECT_EQ(target, "http://zelvo-proxy-check.invalid/some/path?q=1");
  }

  req.url = url("/echo");
  r = tp->RoundTrip(Background(), req);
  ASSERT_OK(r);
  EXPECT_EQ(lines(r->Text())["method"], "GET");
  EXPECT_EQ(proxied.load(), 1);
}

// A proxy that asks for credentials to open the tunnel of an https request
// fails it as its own transport failure, which the program can name.
TEST_F(TransportTest, AProxyAskingForCredentialsIsItsOwnFailure) {
  int lfd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(lfd, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ASSERT_EQ(::bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(lfd, 4), 0);
  ASSERT_EQ(::getsockname(lfd, reinterpret_cast<sockaddr*>(&a), &len), 0);
  std::string asked;
  std::thread proxy([&] {
    int fd = ::accept(lfd, nullptr, nullptr);
    if (fd < 0) return;
    char buf[4096];
    while (asked.find("\r\n\r\n") == std::string::npos) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n <= 0) break;
      asked.append(buf, static_cast<size_t>(n));
    }
    const std::string answer =
        "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic realm=\"corp\"\r\n"
        "Content-Length: 0\r\n\r\n";
    (void)!::write(fd, answer.data(), answer.size());
    ::shutdown(fd, SHUT_WR);
    while (::read(fd, buf, sizeof buf) > 0) {
    }
    ::close(fd);
  });
  ::setenv("https_proxy", ("http://127.0.0.1:" + std::to_string(ntohs(a.sin_port))).c_str(), 1);
  auto tp = NewCurlTransport();
  ::unsetenv("https_proxy");
  Request req;
  req.url = "https://zelvo-proxy-check.invalid/api/v1/config";
  auto r = tp->RoundTrip(Background(), req);
  proxy.join();
  ::close(lfd);
  ASSERT_FALSE(r) << "status " << r->status;
  EXPECT_THAT(r, IsErr(ErrProxyAuth));
  EXPECT_THAT(r, IsErr(ErrTransport));
  EXPECT_EQ(asked.rfind("CONNECT zelvo-proxy-check.invalid:443 ", 0), 0u) << asked;
}

// With no proxy in the environment, the desktop's own settings are used:
// here GNOME's, as GSettings keeps them (its keyfile backend under a
// private configuration folder) and libproxy reads them. Loopback stays
// direct.
TEST_F(TransportTest, ProxyComesFromTheDesktopWhenTheEnvironmentNamesNone) {
  std::atomic<int> proxied{0};
  TestServer proxy;
  proxy.Http().Get(".*", [&](const httplib::Request&, httplib::Response& w) {
    ++proxied;
    w.set_content("via the desktop's proxy", "text/plain");
  });
  ASSERT_TRUE(proxy.Start());
  zelvo::testing::TempDir cfg;
  std::filesystem::create_directories(cfg / "glib-2.0/settings");
  std::ofstream(cfg / "glib-2.0/settings/keyfile")
      << "[system/proxy]\nmode='manual'\n\n[system/proxy/http]\nhost='127.0.0.1'\nport=" << proxy.Port() << "\n";
  // The environment of a GNOME session without proxy variables, for as long
  // as the transport first asks; then the test's own again.
  const char* names[] = {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY", "XDG_CONFIG_HOME",
                         "GSETTINGS_BACKEND", "DESKTOP_SESSION"};
  std::vector<std::optional<std::string>> saved;
  for (const char* n : names) {
    const char* v = std::getenv(n);
    saved.push_back(v ? std::optional<std::string>(v) : std::nullopt);
    ::unsetenv(n);
  }
  ::setenv("XDG_CONFIG_HOME", cfg.path().c_str(), 1);
  ::setenv("GSETTINGS_BACKEND", "keyfile", 1);
  ::setenv("DESKTOP_SESSION", "gnome", 1);
  {
    auto tp = NewCurlTransport();
    Request req;
    req.url = "http://zelvo-proxy-check.invalid/desk";
    auto r = tp->RoundTrip(Background(), req);
    for (size_t i = 0; i < std::size(names); ++i) {
      if (saved[i]) {
        ::setenv(names[i], saved[i]->c_str(), 1);
      } else {
        ::unsetenv(names[i]);
      }
    }
    ASSERT_OK(r);
    EXPECT_EQ(r->Text(), "via the desktop's proxy");
    req.url = url("/echo");
    r = tp->RoundTrip(Background(), req);
    ASSERT_OK(r);
    EXPECT_EQ(lines(r->Text())["method"], "GET");
  }
  EXPECT_EQ(proxied.load(), 1);
}

TEST_F(TransportTest, TestServerStopsWhileClientsKeepConnectionsOpen) {
  TestServer other;
  // A keep-alive time far past the bound below, so that a slow machine does
  // not blur "stopped at once" with "waited the keep-alive time out".
  other.Http().set_keep_alive_timeout(600);
  other.Http().Get("/x", [](const httplib::Request&, httplib::Response& w) { w.set_content("x", "text/plain"); });
  ASSERT_TRUE(other.Start());
  Request req;
  req.url = other.Origin() + "/x";
  ASSERT_OK(tp_->RoundTrip(Background(), req));  // tp_ keeps the connection for the next request
  auto start = Clock::now();
  other.Stop();
  EXPECT_LT(Clock::now() - start, 60s);  // hang guard: the library alone would wait out its keep-alive time
}

TEST(Redirect, SendsMappedOriginsToLoopbackKeepingPathAndQuery) {
  std::vector<std::string> seen;
  auto record = std::make_shared<TransportFunc>([&](const Context&, const Request& r) -> Result<Response> {
    seen.push_back(r.url);
    return Response{.status = 204};
  });
  auto tp = Redirect(record, {{"https://Graph.Example.TEST", "http://127.0.0.1:4000"},
                              {"https://tenant.sharepoint.test:443", "http://127.0.0.1:4001"}});
  struct Case {
    std::string in, out;
  };
  std::vector<Case> cases = {
      {"https://graph.example.test/v1.0/me?$select=mail#f", "http://127.0.0.1:4000/v1.0/me?$select=mail#f"},
      {"HTTPS://GRAPH.EXAMPLE.TEST", "http://127.0.0.1:4000"},
      {"https://graph.example.test?x=1", "http://127.0.0.1:4000?x=1"},
      {"https://tenant.sharepoint.test:443/f", "http://127.0.0.1:4001/f"},
      {"https://graph.example.test:8443/v1.0", "https://graph.example.test:8443/v1.0"},  // another origin
      {"http://graph.example.test/v1.0", "http://graph.example.test/v1.0"},
      {"https://graph.example.test.evil/x", "https://graph.example.test.evil/x"},
  };
  for (const auto& c : cases) {
    Request req;
    req.url = c.in;
    auto r = tp->RoundTrip(Background(), req);
    ASSERT_OK(r);
    EXPECT_EQ(r->status, 204);
    EXPECT_EQ(seen.back(), c.out) << c.in;
  }
}

TEST_F(TransportTest, RedirectReachesTheLoopbackServer) {
  auto tp = Redirect(tp_, {{"https://login.example.test", srv_.Origin()}});
  Request req;
  req.url = "https://login.example.test/bytes?n=3";
  auto r = tp->RoundTrip(Background(), req);
  ASSERT_OK(r);
  EXPECT_EQ(r->Text(), "abc");
}

}  // namespace
}  // namespace zelvo::net
