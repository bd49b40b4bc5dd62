// What the desktop tells of the machine's network and sleep, and the loop
// that notices the service again while signed in and offline. Without them
// recovery waited for the queue's 30 s retry tick, the connect loop's
// back-off of up to a minute, or the user's next action.
#include <algorithm>
#include <thread>

#include "engine/engine.h"
#include "engine/reconnect.h"
#include "engine/serverconn.h"

namespace zelvo::engine {

uint64_t Engine::nudgesNow() {
  MutexLock lk(nudgeMu_);
  return nudges_;
}

Engine::connectWake Engine::connectWait(Duration pause, uint64_t& seen) {
  MutexLock lk(nudgeMu_);
  bool nudged = nudgeCv_.wait_for(lk, bg_.Token(), pause, [&]() REQUIRES(nudgeMu_) { return nudges_ != seen; });
  seen = nudges_;
  if (bg_.Done()) return connectWake::closing;
  return nudged ? connectWake::nudged : connectWake::elapsed;
}

void Engine::NetworkChanged() {
  {
    MutexLock lk(mu_);
    if (!started_ || closed_) return;
  }
  log_.Info("netwerk veranderd: verbinding en uploads proberen het nu");
  {
    MutexLock lk(nudgeMu_);
    ++nudges_;
  }
  nudgeCv_.notify_all();
  if (q_) q_->Kick({std::string(core::wait_reason::kOffline)});
}

void Engine::PrepareForSleep(bool sleeping) {
  {
    MutexLock lk(mu_);
    if (!started_ || closed_) return;
  }
  log_.Info(sleeping ? "slaapstand: lopende uploads wachten" : "wakker: uploads gaan verder");
  if (q_) q_->Suspend(sleeping);
  // After a sleep the network is as good as new: the same as coming back.
  if (!sleeping) NetworkChanged();
}

void Engine::probeOnline(const Context& ctx) {
  std::shared_ptr<server> srv;
  {
    MutexLock lk(mu_);
    if (online_ || !srv_ || !account_) return;
    srv = srv_;
  }
  // The transport's watcher records the outcome in the status.
  (void)srv->api->Config(ctx);
}

void Engine::startOnlineLoop() {
  std::shared_ptr<server> srv;
  {
    MutexLock lk(mu_);
    if (!started_ || closed_ || onlineLoop_ || online_ || !srv_ || !account_) return;
    onlineLoop_ = true;
    srv = srv_;
    bgWG_.Add();
  }
  // Close cancels bg_ and waits for this thread before anything it uses goes.
  std::thread([self = this, srv] {
    reconnectPause pause(self->hooks_.ConnectBackoff);
    uint64_t seen = self->nudgesNow();
    for (;;) {
      auto woke = self->connectWait(pause.now(), seen);
      {
        // Ending and clearing the mark under one lock: a later offline
        // moment then always finds the loop gone and starts a new one.
        MutexLock lk(self->mu_);
        if (woke == connectWake::closing || self->online_ || self->srv_ != srv || self->closed_) {
          self->onlineLoop_ = false;
          break;
        }
      }
      // The answer needs no sign-in; the transport's watcher records that
      // the service answered (or not) and kicks the waiting uploads.
      (void)srv->api->Config(self->bg_);
      pause.next(woke == connectWake::nudged);
    }
    self->bgWG_.Done();
  }).detach();
}

}  // namespace zelvo::engine
