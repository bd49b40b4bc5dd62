// The server connection, built once per origin on first need, and the
// connect loop that restores the sign-in silently while the service
// cannot be reached.

#include "api/error.h"
#include "base/strings.h"
#include "engine/config.h"
#include "engine/engine.h"
#include "engine/reconnect.h"
#include "engine/serverconn.h"
#include "graph/frame.h"
#include "net/url.h"

namespace zelvo::engine {

// Passed as the cause when no address is set, which tells that case apart from a malformed address
// with the same code.
const Err ErrNoServer = Err::New("engine: geen server");

namespace {


bool definiteAnswer(const api::Error& e) { return !e.Transient(); }

// A token source for `res` from the connection's session, looked up at
// each request; no session yet means nobody is signed in.
std::function<Result<std::string>(const Context&)> tokenSource(const std::weak_ptr<server>& w, std::string res) {
  // The reference is weak because the connection owns the clients that hold these functions; a
  // strong one would form a cycle and keep the connection alive for good. The lookup at each
  // request also lets the api client be made before the session exists.
  return [w, res = std::move(res)](const Context& ctx) -> Result<std::string> {
    auto s = w.lock();
    if (!s || !s->sess) return Fail(core::MakeError(core::code::kNotSignedIn, "Niet ingelogd.", false));
    return s->sess->Token(ctx, res);
  };
}

}  // namespace

Result<std::shared_ptr<server>> Engine::ensureServer(const Context& ctx) {
  // Held for the whole build, so callers arriving meanwhile wait and then get the same connection.
  // mu_ is taken inside it and only briefly, which leaves the engine's state readable during the
  // requests.
  MutexLock srvLk(srvMu_);
  std::string origin;
  {
    MutexLock lk(mu_);
    if (srv_) return srv_;
    if (serverErr_) return Fail(serverErr_);
    if (serverURL_.empty()) {
      return Fail(core::MakeError(core::code::kServerInvalid, "Er is geen server ingesteld.", false, ErrNoServer));
    }
    origin = serverURL_;
  }
  auto u = net::ParseURL(origin);
  if (!u) return Fail(core::MakeError(core::code::kServerInvalid, "Het adres van de server klopt niet.", false, u.error()));

  auto conn = std::make_shared<server>();
  conn->origin = origin;
  // Prefixes the names of stored secrets, so the spelling must not matter: "Box.Example" and
  // "box.example" both give "box.example/rt".
  conn->host = LowerASCII(u->Authority());
  std::weak_ptr<server> weak = conn;

  auto client = api::New(origin, tokenSource(weak, "api"), hc_, userAgent());
  if (!client) {
    return Fail(core::MakeError(core::code::kServerInvalid, "Het adres van de server klopt niet.", false, client.error()));
  }
  conn->api = *client;

  auto cfg = conn->api->Config(ctx);
  if (!cfg) {
    const api::Error* ae = api::AsError(cfg.error());
    // A final answer without a usable configuration means that the address is wrong. Other
    // failures keep their own code, so the connect loop can try again.
    if (ae && definiteAnswer(*ae)) {
      return Fail(core::MakeError(core::code::kServerInvalid, "Op dit adres staat geen bruikbare Zelvo-server.", false,
                                  cfg.error()));
    }
    return Fail(fail(cfg.error()));
  }
  conn->cfg = *cfg;
  conn->dev = cfg->AuthMode == core::auth_mode::kDev;
  if (conn->dev && !opts_.AllowDev) {
    return Fail(core::MakeError(core::code::kDevRefused,
                                "Deze server staat in ontwikkelmodus. Deze versie van Zelvo werkt daar niet mee.", false));
  }
  // The reverse of the check above: without a system key store only a development server will do.
  // Both come before the session is made, as that is given the secret store.
  if (!conn->dev && opts_.Secrets->insecureStore()) {
    return Fail(core::MakeError(
        core::code::kSecretStore,
        "Deze build heeft geen sleutelopslag van het systeem en werkt alleen met een server in ontwikkelmodus.", false));
  }

  auto sess = auth::New(cfg->Entra.ClientID, cfg->Entra.Authority, cfg->Entra.APIScope, cfg->AuthMode,
                        opts_.OpenBrowser, opts_.Secrets, conn->host + "/rt", hc_);
  if (!sess) return Fail(fail(sess.error()));
  (*sess)->Now = now_;
  (*sess)->Log = log_;
  conn->sess = *sess;

  // In development mode the box keys live in the local secret store, and mail and drive stay
  // unset.
  if (conn->dev) {
    conn->keys = graph::NewSecretKeys(opts_.Secrets, conn->host);
  } else {
    conn->keys = graph::NewOneDrive(tokenSource(weak, "graph"), hc_, graph::KeyStoreTuning);
    conn->mail = graph::NewMailer(tokenSource(weak, "graph"), hc_);
    conn->drive = graph::NewDrive(tokenSource(weak, "files"), hc_, graph::DriveTuning, now_, 4);
    // A token that the drive sees rejected is reported back to the session that issued it. The
    // weak reference keeps the drive from prolonging the session's life.
    std::weak_ptr<auth::Session> ws = conn->sess;
    graph::OnRejected(*conn->drive, [ws](const std::string& token) {
      if (auto s = ws.lock()) s->Invalidate("files", token);
    });
  }

  core::Status snap;
  {
    MutexLock lk(mu_);
    // mu_ was free during the requests, so the address is compared once more before the connection
    // is published. The busy error used here is one that connectResult does not record.
    if (serverURL_ != origin) {
      return Fail(core::MakeError(core::code::kBusy, "Het adres van de server is zojuist gewijzigd. Probeer het opnieuw.",
                                  true));
    }
    // Set only once everything is built; after an earlier failure srv_ stays empty and the next
    // call starts afresh.
    srv_ = conn;
    connectErr_.reset();
    snap = statusLocked();
  }
  emit(core::event_type::kStatus, snap);
  return conn;
}

// Succeeds at once when someone is already signed in. The account from the configuration matters
// only to a development server; otherwise the session restores itself.
Err Engine::restore(const Context& ctx) {
  auto conn = ensureServer(ctx);
  if (!conn) return conn.error();
  std::optional<core::Account> configured;
  {
    MutexLock lk(mu_);
    if (account_) return {};
    configured = disk_.Account;
  }
  if ((*conn)->dev) {
    if (!configured) return core::MakeError(core::code::kNotSignedIn, "Niet ingelogd.", false);
    if (Err e = (*conn)->sess->SignInDev(configured->Email)) return e;
    return afterSignIn(ctx, *conn);
  }
  if (Err e = (*conn)->sess->Restore(ctx)) return fail(e);
  return afterSignIn(ctx, *conn);
}

// Keeps connectErr_ in step with the last try. Success and "not signed in" both clear it, because
// in either case the service could be reached: after an offline error, kNotSignedIn empties the
// value and a new status goes out.
void Engine::connectResult(const std::string& origin, const Err& err) {
  std::optional<core::Error> value;
  if (err) {
    const core::Error* rec = core::AsError(err);
    std::string code = rec ? rec->Code : std::string(core::code::kInternal);
    if (code == core::code::kBusy || IsContextErr(err)) return;  // records nothing
    if (code != core::code::kNotSignedIn && code != core::code::kSessionExpired) {
      value = core::ErrorRecord(translate(err));
    }
  }
  core::Status snap;
  {
    MutexLock lk(mu_);
    // The result of a try against an address that has since been replaced must not show up as the
    // state of the new one.
    if (origin != serverURL_ || closed_) return;
    bool changed = value.has_value() != connectErr_.has_value() ||
                   (value && (value->Code != connectErr_->Code || value->Message != connectErr_->Message));
    // The same code and message as before send no event, so a loop that keeps failing alike does
    // not repeat its status.
    if (!changed) return;
    connectErr_ = value;
    snap = statusLocked();
  }
  emit(core::event_type::kStatus, snap);
}

// Runs at most one loop per address, with loopOrigin_ as the mark. After a change of address a new
// loop may start while the old one is still ending; that one notices the change before its next
// try.
void Engine::startConnectLoop() {
  std::string origin;
  {
    MutexLock lk(mu_);
    if (closed_ || (!loopOrigin_.empty() && loopOrigin_ == serverURL_)) return;
    loopOrigin_ = serverURL_;
    origin = serverURL_;
    // Counted under the same hold of mu_ as the closed_ check, before the thread exists, so a
    // closing engine cannot overlook it.
    bgWG_.Add();
  }
  // Close (also from the destructor) cancels bg_ and waits for this thread
  // before anything it uses goes away.
  std::thread([self = this, origin] {
    reconnectPause pause(self->hooks_.ConnectBackoff);
    // Read before the first try, so a nudge that arrives during that try can be told from older
    // ones.
    uint64_t seen = self->nudgesNow();
    for (;;) {
      {
        MutexLock lk(self->mu_);
        if (self->serverURL_ != origin || self->closed_) break;
      }
      Err e = self->restore(self->bg_);
      self->connectResult(origin, e);
      if (!e) break;
      const core::Error* rec = core::AsError(translate(e));
      std::string code = rec ? rec->Code : std::string(core::code::kInternal);
      // Only these failures can pass by themselves. Any other ends the loop, since trying again
      // would not change the outcome.
      if (code == core::code::kOffline || code == core::code::kServer || code == core::code::kRateLimited) {
        auto woke = self->connectWait(pause.now(), seen);
        if (woke == connectWake::closing) break;
        pause.next(woke == connectWake::nudged);
        continue;
      }
      if (code != core::code::kNotSignedIn) self->log_.Info("stil inloggen niet gelukt", {{"code", code}});
      break;
    }
    {
      MutexLock lk(self->mu_);
      // Clears only its own mark. After a change of address the mark belongs to the newer loop,
      // and clearing it would let a second one start beside that.
      if (self->loopOrigin_ == origin) self->loopOrigin_.clear();
    }
    if (self->hooks_.ConnectLoopEnded) self->hooks_.ConnectLoopEnded();
    // Must remain the last use of `self`: once the count drops, the engine may be destroyed.
    self->bgWG_.Done();
  }).detach();
}

Result<core::Status> Engine::SetServer(const Context&, const std::string& address) {
  if (Err e = usable()) return Fail(e);
  if (!opts_.PolicyServerURL.empty()) {
    return Fail(core::MakeError(core::code::kForbidden, "Het adres van de server is vastgelegd door je organisatie.", false));
  }
  auto origin = checkServer(address, opts_.AllowDev);
  if (!origin) return Fail(origin.error());
  // Waits for a connection being built, so none for the old address can be published after the
  // change. The loop started below in turn waits for this lock until the method returns.
  MutexLock srvLk(srvMu_);
  core::Status snap;
  config disk;
  std::shared_ptr<server> old;
  {
    MutexLock lk(mu_);
    // Queued jobs carry the server and account they were made for, so neither may be left when the
    // address changes.
    if (account_ || (q_ && q_->Len() > 0)) {
      return Fail(core::MakeError(
          core::code::kBusy,
          "Het adres kan alleen worden gewijzigd als je bent uitgelogd en er geen uploads in de wachtrij staan.", false));
    }
    old = setServerLocked(*origin);
    online_ = false;
    graph_ = std::string(core::graph_state::kNone);
    files_ = std::string(core::files_state::kUnknown);
    disk_.ServerURL = *origin;
    disk_.Account.reset();
    // A copy, so that the file can be written without holding mu_.
    disk = disk_;
    snap = statusLocked();
  }
  // A sign-in still running on the old session ends: it could only finish
  // against the old server, which afterSignIn would refuse anyway.
  if (old && old->sess) old->sess->Cancel();
  // The new address applies even if it cannot be saved; it is then just not kept for the next
  // start.
  if (Err e = writeConfig(opts_.DataDir, disk)) log_.Warn("configuratie niet te bewaren", {{"err", e}});
  emit(core::event_type::kStatus, snap);
  startConnectLoop();
  return snap;
}

// Makes one try on the caller's thread and leaves temporary failures to the loop. A failed try is
// not returned as an error: the caller reads the outcome from the status.
Result<core::Status> Engine::Reconnect(const Context& ctx) {
  if (Err e = usable()) return Fail(e);
  std::string origin;
  {
    MutexLock lk(mu_);
    // Noted before the try, so connectResult can drop the result if the address changes meanwhile.
    origin = serverURL_;
  }
  Err e = restore(ctx);
  connectResult(origin, e);
  if (!e) probeOnline(ctx);
  if (e) {
    const core::Error* rec = core::AsError(translate(e));
    if (rec && (rec->Code == core::code::kOffline || rec->Code == core::code::kServer ||
                rec->Code == core::code::kRateLimited)) {
      startConnectLoop();
    }
  }
  MutexLock lk(mu_);
  return statusLocked();
}

}  // namespace zelvo::engine
