// The session: construction and its checks of the Entra settings, the
// token cache and its refresh, keeping results, restore, development
// sign-in and sign-out.
#include "auth/session.h"

#include <algorithm>
#include <regex>

#include "auth/internal.h"
#include "base/random.h"
#include "base/strings.h"
#include "core/error.h"
#include "net/curl_transport.h"
#include "net/url.h"

namespace zelvo::auth {

namespace {

namespace code = core::code;

// The blank at the end matters: scopeOf appends the scopes of the resource directly to it.
constexpr std::string_view kBaseScope = "openid profile offline_access ";
constexpr std::string_view kNotSignedIn = "Niet ingelogd.";

Err notSignedIn() { return core::MakeError(code::kNotSignedIn, std::string(kNotSignedIn), false); }

Err serverInvalid() {
  return core::MakeError(code::kServerInvalid, "De server geeft geen bruikbare inloggegevens voor Microsoft.", false);
}

// "https://<Entra host>/<tenant>" for a usable authority.
std::optional<std::string> authorityBase(std::string_view authority) {
  auto u = net::ParseURL(authority);
  if (!u) return std::nullopt;
  // The host with any port must be the Entra host exactly: a port, another
  // letter case or another host all mean a different server.
  if (u->scheme != "https" || u->Authority() != kEntraHost || u->hasUser || u->query || u->fragment) {
    return std::nullopt;
  }
  // Decoded before the checks, so that an encoded separator counts as one: "a%2Fb" becomes "a/b"
  // and is refused. Slashes around the tenant are dropped, and the result is encoded again when
  // the base is built.
  auto path = PercentDecode(u->path);
  if (!path) return std::nullopt;
  std::string_view tenant = *path;
  while (!tenant.empty() && tenant.front() == '/') tenant.remove_prefix(1);
  while (!tenant.empty() && tenant.back() == '/') tenant.remove_suffix(1);
  if (tenant.empty() || tenant.find('/') != std::string_view::npos ||
      tenant.find("..") != std::string_view::npos) {
    return std::nullopt;
  }
  return "https://" + std::string(kEntraHost) + "/" + net::Escape(tenant);
}

bool validClientID(std::string_view id) {
  static const std::regex re("^[0-9a-fA-F]{8}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{12}$");
  return std::regex_match(id.begin(), id.end(), re);
}

bool validAPIScope(std::string_view scope, std::string_view clientID) {
  constexpr std::string_view prefix = "api://";
  if (scope.substr(0, prefix.size()) != prefix) return false;
  std::string_view rest = scope.substr(prefix.size());
  size_t slash = rest.find('/');
  std::string_view before = rest.substr(0, slash);
  std::string_view after = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
  static const std::regex name("^[A-Za-z0-9_.-]{1,64}$");
  return EqualFold(before, clientID) && std::regex_match(after.begin(), after.end(), name);
}

}  // namespace

// ---- construction ----

Result<std::shared_ptr<Session>> New(std::string_view clientID, std::string_view authority,
                                     std::string_view apiScope, std::string_view mode, BrowserOpener openBrowser,
                                     std::shared_ptr<secret::Store> secrets, std::string secretName,
                                     std::shared_ptr<net::Transport> hc) {
  if (!secrets) return Fail(core::MakeError(code::kSecretStore, "Er is geen sleutelopslag beschikbaar.", false));
  std::shared_ptr<Session> s(new Session());
  s->cfg_ = Entra{std::string(clientID), std::string(authority), std::string(apiScope)};
  s->secrets_ = std::move(secrets);
  s->secretName_ = std::move(secretName);
  s->openBrowser_ = std::move(openBrowser);
  s->hc_ = hc ? std::move(hc) : net::DefaultTransport();
  // Every lock is made here, because Token looks them up without holding mu_; the map must not
  // change afterwards. The keys must be the same resources that scopeOf knows.
  for (std::string_view r : {resource::kAPI, resource::kGraph, resource::kFiles}) s->flight_.try_emplace(std::string(r));

  // Development mode returns before the Entra settings are checked, so these may be unusable there
  // and both endpoint addresses stay empty.
  if (mode == "dev") {
    s->dev_ = true;
    return s;
  }
  if (mode != "entra") {
    return Fail(core::MakeError(code::kServerInvalid, "De server gebruikt een onbekende manier van inloggen.", false));
  }
  auto base = authorityBase(authority);
  if (!base || !validClientID(clientID) || !validAPIScope(apiScope, clientID)) return Fail(serverInvalid());
  s->authorize_ = *base + "/oauth2/v2.0/authorize";
  s->tokenURL_ = *base + "/oauth2/v2.0/token";
  return s;
}

// Freeing a string does not overwrite it, so the tokens are wiped first.
Session::~Session() {
  Wipe(refresh_);
  for (auto& [r, t] : tokens_) Wipe(t.value);
}

// ---- scopes ----

std::string Session::graphScopes() const {
  std::string p = "https://" + std::string(kGraphHost) + "/";
  return p + "User.Read " + p + "Files.ReadWrite.AppFolder " + p + "Mail.Send";
}

// An empty result means an unknown resource; Token relies on that to refuse it before it looks for
// a lock.
std::string Session::scopeOf(std::string_view res) const {
  if (res == resource::kAPI) return std::string(kBaseScope) + cfg_.APIScope;
  if (res == resource::kGraph) return std::string(kBaseScope) + graphScopes();
  if (res == resource::kFiles) return std::string(kBaseScope) + "https://" + std::string(kGraphHost) + "/Files.Read.All";
  return {};
}

// ---- state ----

bool Session::SignedIn() const {
  std::lock_guard lk(mu_);
  // With Entra this only says that a refresh token is held, not that Microsoft still accepts it.
  return dev_ ? !devEmail_.empty() : !refresh_.empty();
}

// The caller holds mu_. Raising gen_ tells a refresh still under way that its session has ended,
// so that Token drops the result and refreshError leaves a later session alone. The wipes come
// before the clears, which would only forget the texts.
void Session::clearLocked() {
  Wipe(devEmail_);
  devEmail_.clear();
  Wipe(refresh_);
  refresh_.clear();
  for (auto& [r, t] : tokens_) Wipe(t.value);
  tokens_.clear();
  claims_.clear();
  ++gen_;
}

std::optional<std::string> Session::cached(const std::string& res) {
  Time now = Now();  // the clock is the caller's: not read under mu_
  std::lock_guard lk(mu_);
  auto it = tokens_.find(res);
  if (it == tokens_.end()) return std::nullopt;
  // A token must have more than 60 seconds left: one with 61 is handed out, one with exactly 60 is
  // refreshed, so that it does not expire on its way to the service.
  if (it->second.expires.Sub(now) > std::chrono::seconds(60)) return it->second.value;
  return std::nullopt;
}

// Waits until the lock is free or the context ends. On false the lock is not held, and Unlock must
// not be called.
bool Session::flightLock::Lock(const Context& ctx) {
  std::unique_lock lk(mu_);
  if (!ctx.Wait(cv_, lk, [&] { return !held_; })) return false;
  held_ = true;
  return true;
}

void Session::flightLock::Unlock() {
  {
    std::lock_guard lk(mu_);
    held_ = false;
  }
  // All: a waiter woken by the end of its context may take a single
  // notification and leave without the lock.
  cv_.notify_all();
}

// ---- Token ----

Result<std::string> Session::Token(const Context& ctx, std::string_view resArg) {
  // A cached token is returned at once. Otherwise one caller per resource runs the exchange while
  // the others wait on its lock and then find the new token in the cache. mu_ is held only for
  // short reads and writes of the state, never during the exchange, so callers with a cached token
  // are not held up by a refresh.
  std::string res(resArg);
  if (dev_) {
    if (res != resource::kAPI) {
      return Fail(core::MakeError(code::kKeyStore, "Microsoft 365 is niet beschikbaar in de ontwikkelmodus.", false));
    }
    std::lock_guard lk(mu_);
    if (devEmail_.empty()) return Fail(notSignedIn());
    return "dev:" + devEmail_;
  }
  std::string scope = scopeOf(res);
  if (scope.empty()) return Fail(core::MakeError(code::kInternal, "Onbekend soort token.", false));
  if (auto t = cached(res)) return *t;

  // The lookup cannot miss: a resource with a scope is one of the three for which New made a lock.
  auto& fl = flight_.find(res)->second;
  if (!fl.Lock(ctx)) {
    // Given up while another caller refreshes: the same as a refresh whose
    // context ended.
    return Fail(refreshError(res, newTokenError(tokenError::kUnreachable, {}, ctx.Error()), 0));
  }
  // Releases the lock on every return below, including the failures.
  struct unlock {
    flightLock& f;
    ~unlock() { f.Unlock(); }
  } held{fl};

  // Looked up again, because the caller that held the lock may have just refreshed this resource.
  if (auto t = cached(res)) return *t;
  std::string rt;
  uint64_t gen = 0;
  {
    // The refresh token and gen_ are read under one lock, so that the number surely belongs to the
    // session whose token is sent.
    std::lock_guard lk(mu_);
    rt = refresh_;
    gen = gen_;
  }
  if (rt.empty()) return Fail(notSignedIn());
  std::map<std::string, std::string> form{
      {"grant_type", "refresh_token"}, {"refresh_token", rt}, {"scope", scope}};
  // The form holds its own copy, which exchange wipes.
  Wipe(rt);
  auto g = exchange(ctx, *hc_, tokenURL_, cfg_.ClientID, std::move(form));
  if (!g) return Fail(refreshError(res, g.error(), gen));

  bool changed = false;
  Time now = Now();
  {
    std::lock_guard lk(mu_);
    // Signed out (or signed in anew) while this refresh ran: its result
    // belongs to a session that no longer exists.
    if (gen != gen_) return Fail(notSignedIn());
    changed = keepLocked(res, *g, now);
  }
  Log.Debug("token vernieuwd", {{"resource", res}});
  // Not reported: the new refresh token is in use in memory all the same.
  if (changed) {
    if (Err err = storeRefresh(ctx)) Log.Warn("inlogtoken niet te bewaren", {{"err", err}});
  }
  // Moving is fine here: keepLocked has put a copy in the cache.
  return std::move(g->access);
}

// The caller holds mu_ and has checked gen_. Returns true only when the refresh token changed and
// so must be stored again.
bool Session::keepLocked(const std::string& res, const grant& g, const Time& now) {
  auto& t = tokens_[res];
  Wipe(t.value);
  t.value = g.access;
  // Bounded so that the lifetime in nanoseconds cannot overflow (~285 years).
  t.expires = now.Add(std::chrono::seconds(std::min<int64_t>(g.lifetime, 9'000'000'000)));
  // Microsoft has granted a token for this resource, so an earlier claims challenge is settled.
  claims_.erase(res);
  // An answer may come without a refresh token; the present one then stays in use.
  if (!g.refresh.empty() && g.refresh != refresh_) {
    Wipe(refresh_);
    refresh_ = g.refresh;
    return true;
  }
  return false;
}

// Takes storeMu_ before mu_, the order used wherever both are held; the reverse could deadlock.
// storeMu_ stays held during the write, so that a sign-out cannot delete the entry between the
// read of refresh_ and the Set, which would bring the token back.
Err Session::storeRefresh(const Context& ctx) {
  std::lock_guard store(storeMu_);
  std::string value;
  {
    std::lock_guard lk(mu_);
    // Signed out since: the stored token is deleted and must stay so.
    if (refresh_.empty()) return {};
    // The current token, which is the newest even when refreshes of other
    // resources or a new sign-in raced this one.
    value = refresh_;
  }
  Err err = secrets_->Set(ctx, secretName_, value);
  Wipe(value);
  if (err) {
    // A locked or absent system store is named by the engine's translation.
    if (Is(err, secret::ErrLocked) || Is(err, secret::ErrNoSystemStore)) return err;
    return core::MakeError(code::kSecretStore, "Het inlogtoken kon niet in de sleutelopslag worden bewaard.", false,
                           err);
  }
  return {};
}

// Turns a failed refresh into the error for the user and applies its effect on the session. `gen`
// is the session the refresh began with; it matters only for kinds 2 and 3, so Token may pass 0
// with kUnreachable. An unreachable endpoint changes nothing, and the session survives being
// offline.
Err Session::refreshError(const std::string& res, const Err& tokenErr, uint64_t gen) {
  const tokenError* te = As<tokenError>(tokenErr);
  // An error without the payload counts as a plain rejection, so `te` is not null in the
  // kInteraction case.
  int kind = te ? te->kind : tokenError::kRejected;
  switch (kind) {
    case tokenError::kUnreachable:
      return core::MakeError(code::kOffline, "Geen verbinding met Microsoft. Probeer het opnieuw.", true, tokenErr);
    case tokenError::kInteraction:
      if (res == resource::kGraph || res == resource::kFiles) {
        {
          std::lock_guard lk(mu_);
          // A challenge from a session that has since ended is not kept for the new one.
          if (gen == gen_) claims_[res] = te->claims;
        }
        if (res == resource::kGraph) {
          return core::MakeError(
              code::kGraphInteraction,
              "Microsoft vraagt je opnieuw aan te melden voor OneDrive en mail. Lopende uploads lopen door.", false,
              tokenErr);
        }
        return core::MakeError(code::kFilesConsent,
                               "Zelvo heeft nog geen toestemming om de gekozen SharePoint-bestanden te lezen.", false,
                               tokenErr);
      }
      // For the service's own API there is no separate consent to ask for: the whole session
      // counts as expired.
      [[fallthrough]];
    case tokenError::kGrantInvalid: {
      // Held from the clearing to the Delete, so that storeRefresh cannot write the token of a new
      // session in between and have it deleted here.
      std::lock_guard store(storeMu_);
      bool current = false;
      {
        std::lock_guard lk(mu_);
        // Only the grant this refresh used has expired; a session made
        // since then (a new login) stays.
        current = gen == gen_;
        if (current) clearLocked();
      }
      if (current) {
        // Uses Background and not the caller's context, so that the expired token is removed even
        // if the caller gives up. A failure is only logged; the session in memory is already
        // cleared.
        if (Err err = secrets_->Delete(Background(), secretName_)) {
          Log.Warn("verlopen inlogtoken niet te verwijderen", {{"err", err}});
        }
      }
      return core::MakeError(code::kSessionExpired, "Je sessie is verlopen. Log opnieuw in.", false, tokenErr);
    }
    default:
      return core::MakeError(code::kSignInFailed, "Inloggen bij Microsoft is mislukt.", false, tokenErr);
  }
}

// Drops the token only if it is still the cached one. When two calls report the same refused
// token, the second cannot throw away the replacement fetched in between. The refresh token stays,
// so the next Token call can fetch a new one.
void Session::Invalidate(std::string_view res, std::string_view tok) {
  std::lock_guard lk(mu_);
  auto it = tokens_.find(res);
  if (it != tokens_.end() && it->second.value == tok) {
    Wipe(it->second.value);
    tokens_.erase(it);
  }
}

// ---- Restore, development sign-in, sign-out ----

Err Session::Restore(const Context& ctx) {
  // Development mode keeps nothing in the store, so there is only the state in memory to report.
  if (dev_) return SignedIn() ? Err() : notSignedIn();
  auto v = secrets_->Get(ctx, secretName_);
  if (!v) {
    if (Is(v.error(), secret::ErrNotFound)) return notSignedIn();
    if (Is(v.error(), secret::ErrLocked) || Is(v.error(), secret::ErrNoSystemStore)) return v.error();
    return core::MakeError(code::kSecretStore, "De sleutelopslag van het systeem is niet bereikbaar.", false,
                           v.error());
  }
  {
    std::lock_guard lk(mu_);
    Wipe(refresh_);
    refresh_ = *v;
  }
  Wipe(*v);
  // Tries the stored token by asking for an API token. If Microsoft is unreachable, the error is
  // returned but refresh_ stays, so a later Token call can try again; an expired grant has been
  // cleared and deleted by refreshError.
  auto t = Token(ctx, resource::kAPI);
  if (!t) return t.error();
  Wipe(*t);
  return {};
}

Err Session::SignInDev(std::string_view email) {
  if (!dev_) return core::MakeError(code::kDevRefused, "Deze server staat niet in ontwikkelmodus.", false);
  std::string e = LowerASCII(TrimSpace(email));
  static const std::regex re("^[^\\t\\n\\f\\r @:]+@[^\\t\\n\\f\\r @:]+\\.[^\\t\\n\\f\\r @:]+$");
  if (!std::regex_match(e, re)) {
    return core::MakeError(code::kInvalidInput, "Vul een geldig e-mailadres in.", false);
  }
  std::lock_guard lk(mu_);
  devEmail_ = std::move(e);
  return {};
}

Err Session::SignOut(const Context& ctx) {
  Cancel();
  // A refresh about to store its token waits here; afterwards it finds refresh_ empty and writes
  // nothing.
  std::lock_guard store(storeMu_);
  {
    std::lock_guard lk(mu_);
    // Memory is cleared before the store is touched, so the user is signed out here even when the
    // Delete below fails. That failure is still returned, because Restore could find the token
    // that stayed behind.
    clearLocked();
  }
  if (dev_) return {};
  if (Err err = secrets_->Delete(ctx, secretName_)) {
    if (Is(err, secret::ErrLocked) || Is(err, secret::ErrNoSystemStore)) return err;
    return core::MakeError(code::kSecretStore, "Het inlogtoken kon niet uit de sleutelopslag worden verwijderd.",
                           false, err);
  }
  return {};
}

}  // namespace zelvo::auth
