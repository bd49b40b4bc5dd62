// The sign-in session of one account against one service: the refresh
// token (in memory and in the secret store), cached access tokens for the
// service's API and Microsoft Graph, their refresh at the Entra token
// endpoint, the interactive browser sign-in, and the development mode in
// which an e-mail address alone identifies the user.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/errors.h"
#include "base/log.h"
#include "base/time.h"
#include "core/enums.h"
#include "net/http.h"
#include "secret/store.h"

namespace zelvo::auth {

// What a token is for: "api", "graph" or "files" (a closed set).
using Resource = std::string;
namespace resource {
inline constexpr std::string_view kAPI = "api";
inline constexpr std::string_view kGraph = "graph";
inline constexpr std::string_view kFiles = "files";
}  // namespace resource

// Why an interactive sign-in runs: "login" (also ""), "graph" or "files".
// Any other value behaves like "graph" except where "files" is named.
using Purpose = std::string;
namespace purpose {
inline constexpr std::string_view kLogin = "login";
inline constexpr std::string_view kGraph = "graph";
inline constexpr std::string_view kFiles = "files";
}  // namespace purpose

// The hosts of the Microsoft identity platform and of Microsoft Graph.
inline constexpr std::string_view kEntraHost = "login.microsoftonline.com";
inline constexpr std::string_view kGraphHost = "graph.microsoft.com";

struct SignInOptions {
  auth::Purpose Purpose;
  bool Files = false;         // also ask for the SharePoint scope when the purpose is "login"
  std::string LoginHint;      // sent only for purposes other than "login"
  std::function<void(const core::SignInPhase&)> Progress;  // "browser", "exchanging"; may be empty
};

// Opens a URL in the user's browser; an error only when that cannot start.
using BrowserOpener = std::function<Err(const std::string& url)>;

// The service's Entra settings the session is built from.
struct Entra {
  std::string ClientID;
  std::string Authority;
  std::string APIScope;
};

class Session;
struct grant;

// A session for the sign-in mode "entra" or "dev". `hc` absent means the
// shared default transport. Fails with "secret_store" without a store and
// with "server_invalid" for unusable Entra settings or an unknown mode.
Result<std::shared_ptr<Session>> New(std::string_view clientID, std::string_view authority,
                                     std::string_view apiScope, std::string_view mode, BrowserOpener openBrowser,
                                     std::shared_ptr<secret::Store> secrets, std::string secretName,
                                     std::shared_ptr<net::Transport> hc = nullptr);

// Safe for concurrent use. Every failure carries a core::Error record.
class Session {
 public:
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  bool Dev() const { return dev_; }
  // Development mode: an e-mail address is set; otherwise: a refresh token is held.
  bool SignedIn() const;
  // Development mode only: signs in as the (trimmed, lower-cased) address.
  Err SignInDev(std::string_view email);
  // Reads the stored refresh token and proves it by getting an "api" token.
  Err Restore(const Context& ctx);
  // An access token for `res`, from the cache while it is valid for more
  // than 60 seconds, else refreshed (one refresh per resource at a time).
  Result<std::string> Token(const Context& ctx, std::string_view res);
  // Forgets the cached token of `res` if it is exactly `token` (a server refused it).
  void Invalidate(std::string_view res, std::string_view token);
  // Cancels a running sign-in, clears the session and deletes the stored refresh token.
  Err SignOut(const Context& ctx);

  // The interactive sign-in in the system browser; blocks until it ends
  // (at most Timeout). One at a time per session.
  Err SignIn(const Context& ctx, const SignInOptions& opts);
  // Ends a running SignIn; does nothing without one.
  void Cancel();

  // Set these right after New, before the session is shared.
  Duration Timeout = std::chrono::minutes(5);  // limit of one interactive sign-in
  std::function<Time()> Now = [] { return Time::Now(); };
  log::Logger Log;  // survived failures; discards by default

 private:
  friend Result<std::shared_ptr<Session>> New(std::string_view, std::string_view, std::string_view,
                                              std::string_view, BrowserOpener, std::shared_ptr<secret::Store>,
                                              std::string, std::shared_ptr<net::Transport>);
  struct token {
    std::string value;
    Time expires;
  };
  // A lock whose waiters give up when their context ends.
  class flightLock {
   public:
    bool Lock(const Context& ctx);
    void Unlock();

   private:
    std::mutex mu_;
    std::condition_variable_any cv_;
    bool held_ = false;  // guarded by mu_
  };

  Session() = default;

  std::optional<std::string> cached(const std::string& res);
  Err refreshError(const std::string& res, const Err& tokenErr, uint64_t gen);
  // Caller holds mu_; true when the refresh token changed.
  bool keepLocked(const std::string& res, const grant& g, const Time& now);
  Err storeRefresh(const Context& ctx);  // writes the current refresh token
  void clearLocked();
  std::string scopeOf(std::string_view res) const;  // empty outside the set
  std::string graphScopes() const;

  Entra cfg_;
  bool dev_ = false;
  std::string authorize_;
  std::string tokenURL_;
  std::shared_ptr<secret::Store> secrets_;
  std::string secretName_;
  BrowserOpener openBrowser_;
  std::shared_ptr<net::Transport> hc_;

  // Serialises the secret-store writes and deletes of the refresh token,
  // so that a write that lost the race with a sign-out or a newer token
  // never lands after it. Taken before mu_, never while mu_ is held.
  std::mutex storeMu_;

  mutable std::mutex mu_;
  std::string devEmail_;                             // guarded by mu_
  std::string refresh_;                              // guarded by mu_
  std::map<std::string, token, std::less<>> tokens_;  // guarded by mu_
  std::map<std::string, std::string, std::less<>> claims_;  // guarded by mu_
  std::function<void()> cancel_;                     // guarded by mu_
  bool busy_ = false;                                // guarded by mu_
  // Counts the clearings: a refresh that started before one (a sign-out,
  // a new login) must not put its outcome into the session after it.
  uint64_t gen_ = 0;  // guarded by mu_

  // One per resource, made in New and never changed; taken before mu_.
  std::map<std::string, flightLock, std::less<>> flight_;
};

}  // namespace zelvo::auth
