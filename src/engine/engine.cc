/*
 * Builds, starts and closes the engine, and keeps the online state behind its status snapshots.
 * Start claims the data directory, opens the queue and marks the engine started before it launches
 * the background loops; Close stops that work, then wipes the box keys and gives the directory
 * back. In between, HTTP exchanges pass through the wrapper made by watch, which reports the
 * service's reachability to setOnline. A change there becomes a status event and either wakes the
 * queue or starts the loop that waits for the service. The state under mu_ is shared by callers
 * and background threads, so the code here emits and waits with that lock released.
 */
#include "engine/engine.h"

#include <sys/stat.h>

#include <thread>

#include "base/files.h"
#include "base/filesystem.h"
#include "base/random.h"
#include "base/strings.h"
#include "net/curl_transport.h"
#include "net/url.h"
#include "engine/late_api.h"
#include "engine/lockdir.h"
#include "engine/serverconn.h"

namespace zelvo::engine {

namespace {

log::Logger pickLogger(const std::optional<log::Logger>& l) {
  if (l) return *l;
  return log::Logger::Stderr();
}

std::function<Time()> pickClock(const std::function<Time()>& now) {
  if (now) return now;
  return [] { return Time::Now(); };
}

}  // namespace

Result<std::shared_ptr<Engine>> NewWithHooks(Hooks hooks, Options opts) {
  if (opts.DataDir.empty() || opts.DataDir.front() != '/') {
    return Fail(core::MakeError(core::code::kInvalidInput, "De gegevensmap is niet ingesteld.", false));
  }
  if (!opts.Secrets) {
    return Fail(core::MakeError(core::code::kSecretStore, "Er is geen sleutelopslag beschikbaar op dit systeem.",
                                false));
  }
  // The constructor is private and open to this function as a friend; std::make_shared could not
  // reach it.
  return std::shared_ptr<Engine>(new Engine(std::move(hooks), std::move(opts)));
}

// Members are initialised in the order the class declares them: opts_ has to stay ahead of log_,
// now_ and hc_, which read it. serverHost_ starts as an empty string, not a null pointer, because
// serverHost() dereferences it unchecked.
Engine::Engine(Hooks hooks, Options opts)
    : opts_(std::move(opts)),
      hooks_(std::move(hooks)),
      log_(pickLogger(opts_.Logger)),
      now_(pickClock(opts_.Now)),
      hc_(watch(opts_.HTTP ? opts_.HTTP : net::NewCurlTransport())),
      serverHost_(std::make_shared<const std::string>()),
      graph_(core::graph_state::kNone),
      files_(core::files_state::kUnknown) {
  auto [ctx, cancel] = WithCancel(Background());
  bg_ = ctx;
  bgCancel_ = cancel;
}

// Close returns early on an engine that was never started, so bg_ is cancelled here as well.
Engine::~Engine() {
  Ignore(Close(Background()), "nobody is left to tell");
  bgCancel_();
}

std::string Engine::serverHost() const { return *serverHost_.load(); }

// Every exchange with the service host tells whether the service answers:
// any HTTP answer means online, a transport failure offline, unless the
// caller ended the request itself. Other hosts say nothing about it.
std::shared_ptr<net::Transport> Engine::watch(std::shared_ptr<net::Transport> inner) {
  return net::Intercept(std::move(inner), [this](const Context& ctx, const net::Request& req,
                                                  net::Transport& next) -> Result<net::Response> {
    auto res = next.RoundTrip(ctx, req);
    // Read after the round trip, so an answer is judged against the address in use by then, which
    // may have changed during the request.
    std::string host = serverHost();
    if (host.empty()) return res;
    auto u = net::ParseURL(req.url);
    if (!u || !EqualFold(u->Authority(), host)) return res;
    if (res) {
      setOnline(true);
    } else if (!ctx.Done()) {
      setOnline(false);
    }
    return res;
  });
}

std::string Engine::userAgent() const {
  return "Zelvo-Desktop/" + (opts_.Version.empty() ? std::string("dev") : opts_.Version);
}

// The answer holds only for the moment of the call, since mu_ is released on return. Callers must
// not hold mu_, which is taken here.
Err Engine::usable() {
  MutexLock lk(mu_);
  if (!started_) return core::MakeError(core::code::kInternal, "De kern is nog niet gestart.", false);
  if (closed_) return core::MakeError(core::code::kInternal, "De kern is afgesloten.", false, Canceled);
  return {};
}

void Engine::emit(std::string_view type, core::EventData payload) {
  ev_.emit(core::Event{std::string(type), now_(), std::move(payload)});
}

std::function<void()> Engine::Subscribe(std::function<void(const core::Event&)> handler) {
  // An empty std::function throws when called, and that would happen on the delivery thread.
  if (!handler) return [] {};
  return ev_.subscribe(std::move(handler));
}

bool Engine::SettleEvents(std::chrono::milliseconds limit) { return ev_.flush(limit); }

core::Status Engine::statusLocked() {
  core::Status s;
  s.Version = opts_.Version;
  s.ServerURL = serverURL_;
  s.ServerLocked = !opts_.PolicyServerURL.empty();
  s.Online = online_;
  s.Graph = graph_;
  s.Files = files_;
  s.ConnectError = connectErr_;
  s.Account = account_;
  if (srv_) {
    s.AuthMode = srv_->cfg.AuthMode;
    s.Limits = core::Limits{srv_->cfg.ChunkSize, srv_->cfg.MaxFileBytes, srv_->cfg.MaxBoxBytes,
                            srv_->cfg.MaxExpiryDays};
  }
  return s;
}

Result<core::Status> Engine::Status(const Context&) {
  if (Err e = usable()) return Fail(e);
  MutexLock lk(mu_);
  return statusLocked();
}

// Stores the value even before Start and after Close, but acts only on a change while running.
// Since online_ begins as false, a first failed exchange changes nothing and starts no loop; true
// followed by false does.
void Engine::setOnline(bool value) {
  bool changed, live;
  core::Status snap;
  {
    MutexLock lk(mu_);
    changed = online_ != value;
    online_ = value;
    live = started_ && !closed_;
    snap = statusLocked();
  }
  if (!changed || !live) return;
  emit(core::event_type::kStatus, snap);
  // q_ is read without mu_: Start sets it before started_, and `live` was read under the lock that
  // guards started_.
  if (value && q_) q_->Kick({std::string(core::wait_reason::kOffline)});
  if (!value) startOnlineLoop();
}

Err Engine::Start(const Context&) {
  {
    // An early refusal only. The lock is dropped during the slow steps below, so started_ is
    // checked again before it is set.
    MutexLock lk(mu_);
    if (started_) return core::MakeError(core::code::kBusy, "De kern is al gestart.", false);
  }
  const std::string& dir = opts_.DataDir;
  // Made durable in its parent: on a first start the queue's jobs are
  // written into it right away.
  if (Err e = fs::MkdirAll(fs::Posix(), dir, 0700)) {
    return core::MakeError(core::code::kInternal, "De gegevensmap kan niet worden aangemaakt.", false, e);
  }
  if (::chmod(dir.c_str(), 0700) != 0) {
    log_.Warn("rechten van de gegevensmap niet aan te passen", {{"err", fs::PathErr("chmod", dir, errno)}});
  }
  dirLock lock = lockDir(fs::Join(dir, "lock"));
  if (lock.busy) {
    return core::MakeError(core::code::kAlreadyRunning, "Zelvo draait al met deze gegevensmap.", false);
  }
  if (lock.err) {
    return core::MakeError(core::code::kInternal, "De gegevensmap kan niet worden vergrendeld.", false, lock.err);
  }
  config cfg = readConfig(dir);

  if (!q_) {  // a Start that failed after this point keeps its queue for the next try
    late_ = std::make_unique<lateAPI>(*this);
    queue::Config qc;
    qc.Dir = fs::Join(dir, "queue");
    // A plain pointer: late_ is declared before q_, so it is destroyed after the queue that uses
    // it.
    qc.API = late_.get();
    qc.Host = this;
    qc.Emit = [this](const core::Event& ev) { ev_.emit(ev); };
    qc.Gone = [this](const queue::Header& h, bool done) { jobGone(h, done); };
    qc.Logger = log_;
    qc.Now = now_;
    qc.Backoff = hooks_.Backoff;
    qc.MaxBackoff = hooks_.MaxBackoff;
    qc.RetryInterval = hooks_.RetryInterval;
    // Wrapping an empty hook would give a non-empty function that throws when called, so the field
    // is then left alone.
    if (hooks_.BlockConfirmed) {
      qc.BlockConfirmed = [f = hooks_.BlockConfirmed](std::string_view, int64_t) { f(); };
    }
    auto q = queue::Manager::New(std::move(qc));
    if (!q) {
      // Without this the next Start would find the directory still locked.
      lock.release();
      return core::MakeError(core::code::kInternal, "De wachtrij kan niet worden geopend.", false, q.error());
    }
    q_ = std::move(*q);
  }

  {
    MutexLock lk(mu_);
    if (started_) {  // a concurrent Start won the race
      lock.release();
      return core::MakeError(core::code::kBusy, "De kern is al gestart.", false);
    }
    started_ = true;
    unlock_ = lock.release;
    disk_ = cfg;
    // The first non-empty address wins: policy, then configuration, then default. With no policy,
    // a configured address hides the default.
    std::string address = opts_.PolicyServerURL;
    if (address.empty()) address = cfg.ServerURL;
    if (address.empty()) address = opts_.DefaultServerURL;
    setServerLocked(address);
  }

  std::string serverURL;
  {
    MutexLock lk(mu_);
    serverURL = serverURL_;
  }
  // Jobs belong to a server and an account, so without both nothing is loaded. A failed load is
  // logged and counts as 0 resumed jobs; Start still succeeds.
  if (cfg.Account && !serverURL.empty()) {
    auto n = q_->Load(serverURL, cfg.Account->TenantID + "/" + cfg.Account->Email);
    if (!n) log_.Warn("wachtrij niet te lezen", {{"err", n.error()}});
    MutexLock lk(mu_);
    resumed_ = n ? *n : 0;
  }
  startConnectLoop();
  startOfferJanitor();
  return {};
}

// A second call returns at once, even while the first is still closing. started_ stays true, so a
// closed engine cannot be started again.
Err Engine::Close(const Context& ctx) {
  {
    MutexLock lk(mu_);
    if (!started_ || closed_) return {};
    closed_ = true;
  }
  CancelSignIn();
  bgCancel_();
  if (q_) q_->Close(ctx);
  // Must come before the keys are wiped and without mu_ held: a background thread that needs the
  // lock could otherwise never finish.
  bgWG_.Wait();
  std::function<void()> unlock;
  {
    MutexLock lk(mu_);
    wipeKeysLocked();
    // A moved-from std::function has an unspecified value, hence the explicit reset on the next
    // line.
    unlock = std::move(unlock_);
    unlock_ = nullptr;
  }
  ev_.close();
  // Last, so another process cannot take over the directory while this one is still using it.
  if (unlock) unlock();
  return {};
}

void Engine::startOfferJanitor() {
  // Counted before the thread exists; if the thread did it, Wait in Close could run first and miss
  // it.
  bgWG_.Add();
  // Close (also from the destructor) waits for this thread before anything
  // it uses goes away.
  std::thread([this] {
    offerJanitor();
    bgWG_.Done();
  }).detach();
}

void Engine::wipeKeysLocked() {
  // By reference, so the stored bytes themselves are overwritten; clear() alone would free the
  // memory with the keys still in it.
  for (auto& [id, key] : keys_) Wipe(key.data(), key.size());
  keys_.clear();
}

Result<std::string> newID() {
  auto id = NewUUID();
  if (!id) return Fail(Wrap("id maken", id.error()));
  return id;
}

// Upper-case text is refused too, so one id cannot end up under two spellings in the maps keyed by
// id.
Err checkID(std::string_view id) {
  if (IsLowerUUID(id)) return {};
  return core::MakeError(core::code::kInvalidInput, "Ongeldig id.", false);
}

}  // namespace zelvo::engine
