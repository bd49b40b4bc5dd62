// The interactive sign-in: authorization code with PKCE (S256) through the
// system browser, a loopback listener as the redirect target, and a nonce
// that the returned id token must carry.
#include "auth/internal.h"
#include "auth/listener.h"
#include "auth/session.h"
#include "base/random.h"
#include "core/error.h"

namespace zelvo::auth {

namespace {

namespace code = core::code;

constexpr std::string_view kBaseScope = "openid profile offline_access ";

Err failed(std::string message, Err cause = {}) {
  return core::MakeError(code::kSignInFailed, std::move(message), false, std::move(cause));
}

Err cancelled(const Context& ctx) {
  return core::MakeError(code::kSignInCancelled, "Het inloggen is afgebroken of verlopen.", false, ctx.Error());
}

// Runs `f` when the scope ends.
template <class F>
struct atExit {
  F f;
  ~atExit() { f(); }
};
template <class F>
atExit(F) -> atExit<F>;

// What the authorize request asks: the scopes, the PKCE challenge, the
// state and nonce to come back; a first sign-in lets the user pick an
// account, a later one names it and repeats what the service demanded.
struct authorizeAsk {
  std::string clientID, redirect, scope, state, nonce, challenge;
  bool login = false;
  std::string claims, loginHint;
};

std::map<std::string, std::string> authorizeQuery(const authorizeAsk& a) {
  std::map<std::string, std::string> query{
      {"client_id", a.clientID},
      {"response_type", "code"},
      {"response_mode", "query"},
      {"redirect_uri", a.redirect},
      {"scope", a.scope},
      {"state", a.state},
      {"nonce", a.nonce},
      {"code_challenge", a.challenge},
      {"code_challenge_method", "S256"},
  };
  if (a.login) {
    query["prompt"] = "select_account";
  } else {
    if (!a.claims.empty()) query["claims"] = a.claims;
    if (!a.loginHint.empty()) query["login_hint"] = a.loginHint;
  }
  return query;
}

// The user's answer in the browser, when it was no: refused consent to
// the files, or a refused or failed sign-in.
Err refusedInBrowser(const std::string& err, bool files) {
  if (files) {
    return core::MakeError(code::kFilesConsent, "De toestemming voor de SharePoint-bestanden is niet gegeven.", false);
  }
  return failed(err == "access_denied" ? "Het inloggen is afgebroken of geweigerd." : "Inloggen bij Microsoft is mislukt.");
}

// A failed exchange of the code for tokens.
Err exchangeFailed(const Context& sctx, const Err& err) {
  // A cancel aborts the exchange, which then looks like no answer: the
  // context says which it was.
  if (sctx.Done()) return cancelled(sctx);
  const tokenError* te = As<tokenError>(err);
  if (te && te->kind == tokenError::kUnreachable) {
    return core::MakeError(code::kOffline, "Geen verbinding met Microsoft. Probeer het opnieuw.", true, err);
  }
  return failed("Inloggen bij Microsoft is mislukt.", err);
}

// The grant is for this sign-in (its id token carries our nonce) and can
// be renewed (it has a refresh token).
Err checkGrant(const grant& g, const std::string& nonce) {
  auto got = g.idToken.empty() ? Result<std::string>(Fail(ErrIDToken)) : idTokenNonce(g.idToken);
  if (!got || !constantTimeEqual(*got, nonce)) {
    return failed("Het inloggen kon niet worden gecontroleerd. Probeer het opnieuw.");
  }
  if (g.refresh.empty()) return failed("Microsoft gaf geen inlogtoken voor deze computer.");
  return {};
}

}  // namespace

void Session::Cancel() {
  std::function<void()> c;
  {
    std::lock_guard lk(mu_);
    c = cancel_;
  }
  if (c) c();
}

Err Session::SignIn(const Context& ctx, const SignInOptions& o) {
  if (dev_) return failed("Deze server staat in ontwikkelmodus: log in met een e-mailadres.");
  if (!openBrowser_) return failed("De browser kan niet worden geopend.");
  const bool login = o.Purpose.empty() || o.Purpose == purpose::kLogin;
  const bool files = o.Purpose == purpose::kFiles;
  if (!login && !SignedIn()) return core::MakeError(code::kNotSignedIn, "Niet ingelogd.", false);

  auto [sctx, cancel] = WithTimeout(ctx, Timeout);
  std::string challenge;
  {
    std::lock_guard lk(mu_);
    if (busy_) {
      cancel();
      return core::MakeError(code::kBusy, "Er loopt al een inlogpoging. Rond die af of annuleer hem.", false);
    }
    busy_ = true;
    cancel_ = cancel;
    auto it = claims_.find(files ? resource::kFiles : resource::kGraph);
    if (it != claims_.end()) challenge = it->second;
  }
  std::unique_ptr<listener> lis;
  std::string verifier;
  atExit done{[&] {
    if (lis) lis->Close();
    {
      std::lock_guard lk(mu_);
      busy_ = false;
      cancel_ = nullptr;
    }
    cancel();
    Wipe(verifier);
  }};
  auto progress = [&](std::string_view phase) {
    if (o.Progress) o.Progress(core::SignInPhase(phase));
  };
  Log.Info("inloggen bij microsoft", {{"purpose", login ? std::string(purpose::kLogin) : o.Purpose}});

  auto state = randomText(32);
  auto nonce = randomText(32);
  auto ver = randomText(48);
  if (!state || !nonce || !ver) {
    return core::MakeError(code::kInternal, "Het systeem leverde geen willekeurige getallen.", false,
                           Join({ErrOf(state), ErrOf(nonce), ErrOf(ver)}));
  }
  verifier = std::move(*ver);

  auto l = listener::Open(*state);
  if (!l) return failed("Inloggen lukt niet: er kan geen poort op deze computer worden geopend.", l.error());
  lis = std::move(*l);
  const std::string redirect = "http://localhost:" + std::to_string(lis->Port());

  std::string graph = "https://" + std::string(kGraphHost) + "/";
  std::string scope = std::string(kBaseScope) + cfg_.APIScope + " " + graphScopes();
  if (o.Files || files) scope += " " + graph + "Files.Read.All";
  auto query = authorizeQuery({.clientID = cfg_.ClientID,
                               .redirect = redirect,
                               .scope = scope,
                               .state = *state,
                               .nonce = *nonce,
                               .challenge = challengeS256(verifier),
                               .login = login,
                               .claims = challenge,
                               .loginHint = o.LoginHint});
  if (Err err = openBrowser_(authorize_ + "?" + formEncode(query))) {
    return failed("De browser kon niet worden geopend.", err);
  }
  progress(core::signin_phase::kBrowser);

  auto cb = lis->Wait(sctx);
  if (!cb) return cancelled(sctx);
  if (!cb->err.empty()) return refusedInBrowser(cb->err, files);

  progress(core::signin_phase::kExchanging);
  auto g = exchange(sctx, *hc_, tokenURL_, cfg_.ClientID,
                    {{"grant_type", "authorization_code"},
                     {"code", cb->code},
                     {"redirect_uri", redirect},
                     {"code_verifier", verifier},
                     {"scope", std::string(kBaseScope) + cfg_.APIScope}});
  cb.reset();
  if (!g) return exchangeFailed(sctx, g.error());
  if (Err err = checkGrant(*g, *nonce)) return err;

  bool changed = false;
  Time now = Now();
  {
    std::lock_guard lk(mu_);
    // A sign-out that cancelled this sign-in must not find it completed.
    if (sctx.Done()) return cancelled(sctx);
    if (login) {
      clearLocked();
    } else {
      for (std::string_view r : {resource::kGraph, resource::kFiles}) {
        auto it = tokens_.find(r);
        if (it != tokens_.end()) {
          Wipe(it->second.value);
          tokens_.erase(it);
        }
        claims_.erase(std::string(r));
      }
    }
    changed = keepLocked(std::string(resource::kAPI), *g, now);
  }
  if (changed) {
    if (Err err = storeRefresh(ctx)) return err;
  }
  Log.Info("ingelogd bij microsoft", {{"purpose", login ? std::string(purpose::kLogin) : o.Purpose}});
  return {};
}

}  // namespace zelvo::auth
