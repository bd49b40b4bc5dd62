// The test rig of the session: the Entra stand-in reached through the
// real transport, a test "browser" that follows the authorize URL like a
// real one, a secret store that counts writes and can be told to fail,
// a captured log and a settable clock.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "auth/entra_standin.h"
#include "auth/session.h"
#include "base/log.h"
#include "core/error.h"
#include "net/curl_transport.h"
#include "net/http.h"
#include "secret/store.h"
#include "support/matchers.h"
#include "support/memlog.h"

namespace zelvo::auth::testing {

inline constexpr std::string_view kClient = "6731de76-14a6-49ae-97bc-6eba6914391e";
inline constexpr std::string_view kAuthority = "https://login.microsoftonline.com/contoso.onmicrosoft.com";
inline constexpr std::string_view kAPIScope = "api://6731de76-14a6-49ae-97bc-6eba6914391e/access_as_user";
inline constexpr std::string_view kSecretName = "zelvo.example/rt";

// The memory store, counting writes and deletes, with switchable failures.
class CountingStore final : public secret::Store {
 public:
  Result<std::string> Get(const Context& ctx, std::string_view name) override {
    if (Err e = failing(failGet)) return Fail(e);
    return inner_->Get(ctx, name);
  }
  Err Set(const Context& ctx, std::string_view name, std::string_view value) override {
    if (Err e = failing(failSet)) return e;
    ++sets;
    return inner_->Set(ctx, name, value);
  }
  Err Delete(const Context& ctx, std::string_view name) override {
    if (Err e = failing(failDelete)) return e;
    ++deletes;
    return inner_->Delete(ctx, name);
  }
  // The stored refresh token, or nullopt.
  std::optional<std::string> Stored() {
    auto v = inner_->Get(Background(), kSecretName);
    if (!v) return std::nullopt;
    return *v;
  }
  std::atomic<int> sets{0}, deletes{0};
  std::atomic<bool> failGet{false}, failSet{false}, failDelete{false};
  const Err ErrBroken = Err::New("secret: testopslag weigert");

 private:
  Err failing(const std::atomic<bool>& f) const { return f ? ErrBroken : Err(); }
  std::shared_ptr<secret::Store> inner_ = secret::NewMemory();
};

// Opens URLs like the system browser would: in Follow mode it requests
// the authorize URL on a thread of its own and follows the redirect to the
// listener; in record mode it only notes the URL for the test to drive.
class Browser {
 public:
  explicit Browser(std::shared_ptr<net::Transport> t) : t_(std::move(t)) {}
  ~Browser() { Join(); }

  void Follow(bool on) { follow_ = on; }
  void Fails(Err e) { fails_ = std::move(e); }

  BrowserOpener Opener() {
    return [this](const std::string& url) -> Err {
      if (fails_) return fails_;
      {
        std::lock_guard lk(mu_);
        urls_.push_back(url);
      }
      cv_.notify_all();
      if (follow_) {
        Join();
        thread_ = std::thread([this, url] { follow(url); });
      }
      return {};
    };
  }

  // Waits for the n-th opened URL (1-based); empty after a minute.
  std::string WaitURL(size_t n = 1) {
    std::unique_lock lk(mu_);
    if (!cv_.wait_for(lk, std::chrono::minutes(1), [&] { return urls_.size() >= n; })) return {};
    return urls_[n - 1];
  }
  size_t Opened() {
    std::lock_guard lk(mu_);
    return urls_.size();
  }

  // One request as a browser (or another local program) would send it.
  Result<net::Response> Send(const std::string& method, const std::string& url,
                             std::vector<std::pair<std::string, std::string>> headers = {}) {
    net::Request req;
    req.method = method;
    req.url = url;
    for (auto& [k, v] : headers) req.headers.Set(k, v);
    return t_->RoundTrip(Background(), req);
  }
  // The authorize step alone: where the stand-in redirects the browser.
  std::string Authorize(const std::string& url) {
    auto r = Send("GET", url);
    if (!r || r->status != 302) return {};
    return r->headers.Value("Location");
  }

  // What the listener answered the followed redirect (after Join).
  std::optional<net::Response> Page() {
    std::lock_guard lk(mu_);
    return page_;
  }
  void Join() {
    if (thread_.joinable()) thread_.join();
  }

 private:
  void follow(const std::string& url) {
    std::string location = Authorize(url);
    if (location.empty()) return;
    auto r = Send("GET", location);
    std::lock_guard lk(mu_);
    if (r) page_ = *r;
  }

  std::shared_ptr<net::Transport> t_;
  std::atomic<bool> follow_{true};
  Err fails_;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> urls_;        // guarded by mu_
  std::optional<net::Response> page_;    // guarded by mu_
};

// The query parameters of a URL (decoded, first values) and the raw query.
std::map<std::string, std::string> QueryOf(const std::string& url);
std::string RawQueryOf(const std::string& url);

// The retryable flag of the error's record; nullopt without a record.
inline std::optional<bool> RetryableOf(const Err& e) {
  const core::Error* r = core::AsError(e);
  return r ? std::optional<bool>(r->Retryable) : std::nullopt;
}

// Every text of an error and of all its causes.
std::string AllTexts(const Err& err);

class AuthTest : public ::testing::Test {
 protected:
  void SetUp() override { sess = Make(); }

  std::shared_ptr<Session> Make(std::string_view mode = "entra") {
    auto s = New(kClient, kAuthority, kAPIScope, mode, browser.Opener(), store, std::string(kSecretName), hc);
    if (!s) {
      ADD_FAILURE() << s.error().Text();
      return nullptr;
    }
    (*s)->Now = [this] {
      std::lock_guard lk(clockMu);
      return clock;
    };
    (*s)->Log = log::Logger::JSON(sink, log::Level::Debug);
    return *s;
  }
  void Advance(std::chrono::seconds d) {
    std::lock_guard lk(clockMu);
    clock = clock.Add(d);
  }
  // Signed in with a refresh token that the stand-in accepts, the way a
  // restart finds it; the "api" token is then cached.
  void SignedIn() {
    ASSERT_OK(store->Set(Background(), kSecretName, entra.IssueRefreshToken()));
    ASSERT_OK(sess->Restore(Background()));
  }

  EntraStandin entra;
  std::shared_ptr<net::Transport> curl = net::NewCurlTransport();
  std::shared_ptr<net::Transport> hc =
      net::Redirect(curl, {{"https://login.microsoftonline.com", entra.Origin()}});
  std::shared_ptr<CountingStore> store = std::make_shared<CountingStore>();
  std::shared_ptr<zelvo::testing::MemoryLog> sink = std::make_shared<zelvo::testing::MemoryLog>();
  Browser browser{hc};
  std::mutex clockMu;
  Time clock = Time::FromUnix(1'700'000'000);
  std::shared_ptr<Session> sess;
};

}  // namespace zelvo::auth::testing
