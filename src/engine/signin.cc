// Sign-in orchestration: what the engine does around the session when an
// account signs in, signs out or is lost.

#include "base/random.h"
#include "base/strings.h"
#include "engine/config.h"
#include "engine/engine.h"
#include "engine/serverconn.h"

namespace zelvo::engine {

namespace {


// Identifies an account both for the comparison in afterSignIn and for loading the queue, so the
// two must keep using the same form. The same email under tenants "t1" and "t2" gives two
// different accounts.
std::string accountText(const core::Account& a) { return a.TenantID + "/" + a.Email; }

Err closedErr() { return core::MakeError(core::code::kInternal, "De kern is afgesloten.", false, Canceled); }

}  // namespace

// The gate for operations that need an account. The caller gets shared ownership of the
// connection, which stays alive even if the address changes meanwhile.
Result<std::shared_ptr<server>> Engine::signedIn(const Context& ctx) {
  if (Err e = usable()) return Fail(e);
  auto conn = ensureServer(ctx);
  if (!conn) return conn;
  MutexLock lk(mu_);
  if (!account_) return Fail(core::MakeError(core::code::kNotSignedIn, "Je bent niet ingelogd.", false));
  return conn;
}

std::string Engine::email() {
  MutexLock lk(mu_);
  return account_ ? account_->Email : std::string();
}

void Engine::signinEvent(const core::SignInPhase& phase, const Err& err) {
  core::SignInProgress p;
  p.Phase = phase;
  p.Error = core::ErrorRecord(err);
  emit(core::event_type::kSignIn, p);
}

// Adopts the account of a fresh session: memory and configuration first, then the queue, then the
// events. Takes mu_ itself, so call it without that lock.
Err Engine::afterSignIn(const Context& ctx, const std::shared_ptr<server>& conn) {
  auto me = conn->api->Me(ctx);
  if (!me) return fail(me.error());
  // Lower case keeps a difference in letter case from looking like another account.
  core::Account acc{LowerASCII(me->Email), me->Name, me->TenantID};

  bool changed;
  int64_t count;
  core::Status snap;
  config disk;
  {
    MutexLock lk(mu_);
    // The request above ran without the lock. If the address changed or the engine closed
    // meanwhile, storing the account would tie it to the wrong connection.
    if (srv_ != conn || closed_) {
      return core::MakeError(core::code::kBusy, "Het adres van de server is zojuist gewijzigd. Probeer het opnieuw.",
                             true);
    }
    // Has to be worked out before disk_.Account is overwritten below. No remembered account counts
    // as a change.
    changed = !disk_.Account || accountText(*disk_.Account) != accountText(acc);
    account_ = acc;
    disk_.Account = acc;
    disk_.ServerURL = conn->origin;
    // The configuration keeps an address only if no policy sets one and it differs from the
    // default.
    if (!opts_.PolicyServerURL.empty()) {
      disk_.ServerURL.clear();
    } else if (auto def = checkServer(opts_.DefaultServerURL, opts_.AllowDev); def && *def == conn->origin) {
      disk_.ServerURL.clear();
    }
    graph_ = std::string(conn->dev ? core::graph_state::kNone : core::graph_state::kOK);
    // File access and box keys belonged to the previous account.
    if (changed) {
      files_ = std::string(core::files_state::kUnknown);
      wipeKeysLocked();
    }
    // Taken and reset in one step, so the same count is not announced twice. A reload of the queue
    // below replaces it.
    count = resumed_;
    resumed_ = 0;
    snap = statusLocked();
    disk = disk_;
  }
  // A failed write is only logged; the sign-in still stands.
  if (Err e = writeConfig(opts_.DataDir, disk)) log_.Warn("configuratie niet te bewaren", {{"err", e}});

  // A queue that already holds jobs of the same account is left alone. A closed queue ends the
  // sign-in with an error, while another read failure only drops the notice.
  if (q_ && (changed || q_->Len() == 0)) {
    q_->Unload();
    auto n = q_->Load(conn->origin, accountText(acc));
    if (!n) {
      if (Is(n.error(), queue::ErrClosed)) return closedErr();
      log_.Warn("wachtrij niet te lezen", {{"err", n.error()}});
      count = 0;
    } else {
      count = *n;
    }
  }
  emit(core::event_type::kStatus, snap);
  emit(core::event_type::kBoxes, core::BoxChange{});
  if (q_) q_->Kick();
  if (count == 1) {
    emit(core::event_type::kNotice, core::Notice{std::string(core::notice_level::kInfo), "", "1 upload hervat."});
  } else if (count > 1) {
    emit(core::event_type::kNotice,
         core::Notice{std::string(core::notice_level::kInfo), "", std::to_string(count) + " uploads hervat."});
  }
  return {};
}

// Runs the session's sign-in and adopts the account, then reports one closing phase: done,
// cancelled or failed. Done comes only after afterSignIn has succeeded.
Err Engine::interactive(const Context& ctx, const std::shared_ptr<server>& conn, const std::string& purpose, bool files,
                        const std::string& loginHint) {
  auth::SignInOptions o;
  o.Purpose = purpose;
  o.Files = files;
  o.LoginHint = loginHint;
  o.Progress = [this](const core::SignInPhase& phase) { signinEvent(phase, {}); };
  Err e = conn->sess->SignIn(ctx, o);
  if (!e) e = afterSignIn(ctx, conn);
  if (!e) {
    signinEvent(std::string(core::signin_phase::kDone), {});
    return {};
  }
  Err t = fail(e);
  const core::Error* rec = core::AsError(t);
  bool cancelled = rec && rec->Code == core::code::kSignInCancelled;
  signinEvent(std::string(cancelled ? core::signin_phase::kCancelled : core::signin_phase::kFailed), t);
  return t;
}

Err Engine::SignIn(const Context& ctx) {
  if (Err e = usable()) return e;
  auto conn = ensureServer(ctx);
  if (!conn) return conn.error();
  if ((*conn)->dev) {
    return core::MakeError(core::code::kSignInFailed, "Deze server staat in ontwikkelmodus: log in met een e-mailadres.",
                           false);
  }
  // A waiting SharePoint offer makes this sign-in ask for file access too. The lock is released
  // before interactive, which takes mu_ again through afterSignIn.
  bool sharepoint = false;
  {
    MutexLock lk(mu_);
    for (const auto& [id, o] : offers_) {
      if (o.view.Kind == core::offer_kind::kSharePoint) sharepoint = true;
    }
  }
  return interactive(ctx, *conn, "login", sharepoint, "");
}

Err Engine::SignInDev(const Context& ctx, const std::string& address) {
  if (Err e = usable()) return e;
  if (!opts_.AllowDev) {
    return core::MakeError(core::code::kDevRefused,
                           "Inloggen met alleen een e-mailadres kan niet in deze versie van Zelvo.", false);
  }
  auto conn = ensureServer(ctx);
  if (!conn) return conn.error();
  if (!(*conn)->dev) {
    return core::MakeError(core::code::kDevRefused, "Deze server staat niet in ontwikkelmodus.", false);
  }
  if (Err e = (*conn)->sess->SignInDev(address)) return fail(e);
  if (Err e = afterSignIn(ctx, *conn)) {
    // Without an adopted account the session must not stay signed in. The caller gets the first
    // error; one from signing out is only logged.
    if (Err so = (*conn)->sess->SignOut(ctx)) log_.Warn("uitloggen na een mislukte login", {{"err", so}});
    return e;
  }
  return {};
}

// Copies the pointer under the lock and cancels outside it. It builds no connection, since without
// one there is no sign-in to cancel.
void Engine::CancelSignIn() {
  std::shared_ptr<server> conn;
  {
    MutexLock lk(mu_);
    conn = srv_;
  }
  if (conn && conn->sess) conn->sess->Cancel();
}

Err Engine::SignOut(const Context& ctx) {
  if (Err e = usable()) return e;
  std::shared_ptr<server> conn;
  std::optional<core::Account> configured;
  {
    MutexLock lk(mu_);
    conn = srv_;
    // Read before sessionLost, so the queue can be loaded again below for the remembered account.
    configured = disk_.Account;
  }
  if (!conn) return {};
  Err soErr = conn->sess->SignOut(ctx);
  // Runs even when the session's sign-out failed; that error is returned only after the local
  // cleanup.
  sessionLost();
  if (q_) {
    q_->Unload();
    if (configured) {
      auto n = q_->Load(conn->origin, accountText(*configured));
      if (!n && !Is(n.error(), queue::ErrClosed)) log_.Warn("wachtrij niet te lezen", {{"err", n.error()}});
    }
  }
  {
    MutexLock lk(mu_);
    confirmed_.clear();
  }
  emit(core::event_type::kBoxes, core::BoxChange{});
  return fail(soErr);
}

// A development connection has no Microsoft sign-in to renew, so it succeeds at once.
Err Engine::Reauthenticate(const Context& ctx) {
  auto conn = signedIn(ctx);
  if (!conn) return conn.error();
  if ((*conn)->dev) return {};
  return interactive(ctx, *conn, "graph", false, email());
}

Err Engine::GrantFiles(const Context& ctx) {
  auto conn = signedIn(ctx);
  if (!conn) return conn.error();
  if ((*conn)->dev) {
    return core::MakeError(core::code::kFilesConsent, "SharePoint is niet beschikbaar in de ontwikkelmodus.", false);
  }
  if (Err e = interactive(ctx, *conn, "files", false, email())) return e;
  // Fetching a token tests that access was really granted. Its value is not needed and is wiped;
  // only then is the state set and the queue kicked for work waiting on files.
  auto tok = (*conn)->sess->Token(ctx, "files");
  if (!tok) return fail(tok.error());
  Wipe(*tok);
  setFiles(std::string(core::files_state::kGranted));
  if (q_) q_->Kick({std::string(core::wait_reason::kFiles)});
  return {};
}

}  // namespace zelvo::engine
