#include "engine/engine.h"

#include <sys/stat.h>

#include "base/files.h"
#include "base/random.h"
#include "engine/lockdir.h"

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
  return std::shared_ptr<Engine>(new Engine(std::move(hooks), std::move(opts)));
}

Engine::Engine(Hooks hooks, Options opts)
    : opts_(std::move(opts)),
      hooks_(std::move(hooks)),
      log_(pickLogger(opts_.Logger)),
      now_(pickClock(opts_.Now)),
      serverHost_(std::make_shared<const std::string>()),
      graph_(core::graph_state::kNone),
      files_(core::files_state::kUnknown) {
  auto [ctx, cancel] = WithCancel(Background());
  bg_ = ctx;
  bgCancel_ = cancel;
}

Engine::~Engine() {
  Close(Background());
  bgCancel_();
}

std::string Engine::serverHost() const { return *serverHost_.load(); }

std::string Engine::userAgent() const {
  return "Zelvo-Desktop/" + (opts_.Version.empty() ? std::string("dev") : opts_.Version);
}

Err Engine::usable() {
  std::lock_guard lk(mu_);
  if (!started_) return core::MakeError(core::code::kInternal, "De kern is nog niet gestart.", false);
  if (closed_) return core::MakeError(core::code::kInternal, "De kern is afgesloten.", false, Canceled);
  return {};
}

void Engine::emit(std::string_view type, core::EventData payload) {
  ev_.emit(core::Event{std::string(type), now_(), std::move(payload)});
}

std::function<void()> Engine::Subscribe(std::function<void(const core::Event&)> handler) {
  if (!handler) return [] {};
  return ev_.subscribe(std::move(handler));
}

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
  // AuthMode and Limits come from the server connection, once it is built.
  return s;
}

Result<core::Status> Engine::Status(const Context&) {
  if (Err e = usable()) return Fail(e);
  std::lock_guard lk(mu_);
  return statusLocked();
}

void Engine::setOnline(bool value) {
  bool changed, live;
  core::Status snap;
  {
    std::lock_guard lk(mu_);
    changed = online_ != value;
    online_ = value;
    live = started_ && !closed_;
    snap = statusLocked();
  }
  if (!changed || !live) return;
  emit(core::event_type::kStatus, snap);
  // With the queue in place, a true value also kicks the jobs that wait
  // for the reason "offline".
}

void Engine::setServerLocked(const std::string& address) {
  // Checking and normalising the address arrives with the server
  // connection; until then the address is taken as given.
  connectErr_.reset();
  serverHost_.store(std::make_shared<const std::string>());
  serverURL_ = address;
  serverErr_ = {};
}

Err Engine::Start(const Context&) {
  {
    std::lock_guard lk(mu_);
    if (started_) return core::MakeError(core::code::kBusy, "De kern is al gestart.", false);
  }
  const std::string& dir = opts_.DataDir;
  if (Err e = fs::MkdirAll(dir, 0700)) {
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

  // The upload queue is created here, on "queue" inside the data directory.

  {
    std::lock_guard lk(mu_);
    if (started_) {  // a concurrent Start won the race
      lock.release();
      return core::MakeError(core::code::kBusy, "De kern is al gestart.", false);
    }
    started_ = true;
    unlock_ = lock.release;
    disk_ = cfg;
    std::string address = opts_.PolicyServerURL;
    if (address.empty()) address = cfg.ServerURL;
    if (address.empty()) address = opts_.DefaultServerURL;
    setServerLocked(address);
  }

  // Then, in this order: the signed-in account's jobs are loaded into the
  // queue, the connect loop starts, and the offer janitor starts.
  return {};
}

Err Engine::Close(const Context&) {
  {
    std::lock_guard lk(mu_);
    if (!started_ || closed_) return {};
    closed_ = true;
  }
  // A running interactive sign-in is cancelled here once sign-in exists.
  bgCancel_();
  // The upload queue is closed here with the caller's context.
  bgWG_.Wait();
  std::function<void()> unlock;
  {
    std::lock_guard lk(mu_);
    for (auto& [id, key] : keys_) Wipe(key);
    keys_.clear();
    unlock = std::move(unlock_);
    unlock_ = nullptr;
  }
  ev_.close();
  if (unlock) unlock();
  return {};
}

Result<std::string> newID() {
  auto id = NewUUID();
  if (!id) return Fail(Wrap("id maken", id.error()));
  return id;
}

Err checkID(std::string_view id) {
  if (IsLowerUUID(id)) return {};
  return core::MakeError(core::code::kInvalidInput, "Ongeldig id.", false);
}

}  // namespace zelvo::engine
