#include "engine/dispatcher.h"

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

#include "base/sync.h"
#include <vector>

namespace zelvo::engine {

struct dispatcher::state {
  Mutex mu;
  std::condition_variable_any cv;
  std::deque<core::Event> queue GUARDED_BY(mu);
  std::map<uint64_t, Handler> subs GUARDED_BY(mu);
  uint64_t nextID GUARDED_BY(mu) = 0;
  bool closed GUARDED_BY(mu) = false;
  bool stopped GUARDED_BY(mu) = false;     // the delivery thread has ended
  bool delivering GUARDED_BY(mu) = false;  // handlers are being called
  uint64_t passes GUARDED_BY(mu) = 0;      // events delivered so far
  std::condition_variable_any stoppedCv;   // signals `stopped` and the end of each pass
  std::thread::id thread;

  void run() {
    MutexLock lk(mu);
    for (;;) {
      cv.wait(lk, [this]() REQUIRES(mu) { return !queue.empty() || closed; });
      if (queue.empty()) break;  // closed, and everything queued was delivered
      core::Event ev = std::move(queue.front());
      queue.pop_front();
      std::vector<Handler> hs;
      hs.reserve(subs.size());
      for (auto& [id, h] : subs) hs.push_back(h);
      delivering = true;
      lk.unlock();
      for (auto& h : hs) h(ev);
      lk.lock();
      delivering = false;
      passes++;
      stoppedCv.notify_all();
    }
    stopped = true;
    stoppedCv.notify_all();
  }
};

dispatcher::dispatcher() : s_(std::make_shared<state>()) {
  MutexLock lk(s_->mu);
  std::thread t([s = s_] { s->run(); });
  s_->thread = t.get_id();
  t.detach();  // it holds its own reference to the state and ends after close
}

dispatcher::~dispatcher() { close(); }

void dispatcher::emit(core::Event ev) {
  {
    MutexLock lk(s_->mu);
    if (s_->closed) return;
    s_->queue.push_back(std::move(ev));
  }
  s_->cv.notify_one();
}

std::function<void()> dispatcher::subscribe(Handler h) {
  MutexLock lk(s_->mu);
  uint64_t id = s_->nextID++;
  s_->subs.emplace(id, std::move(h));
  // Once the function returns, the handler is not running and will not be
  // called again, so its owner may go away; on the delivery thread itself
  // (a handler ending a subscription) there is nothing to wait for. A
  // handler that never returns is given up on after 3 seconds, as in close.
  return [w = std::weak_ptr<state>(s_), id] {
    auto s = w.lock();
    if (!s) return;
    MutexLock lk2(s->mu);
    s->subs.erase(id);
    if (!s->delivering || std::this_thread::get_id() == s->thread) return;
    uint64_t pass = s->passes;
    s->stoppedCv.wait_for(lk2, std::chrono::seconds(3), [&]() REQUIRES(s->mu) { return s->passes != pass || s->stopped; });
  };
}

bool dispatcher::flush(std::chrono::milliseconds limit) {
  MutexLock lk(s_->mu);
  if (std::this_thread::get_id() == s_->thread) return false;
  const uint64_t target = s_->passes + s_->queue.size() + (s_->delivering ? 1 : 0);
  return s_->stoppedCv.wait_for(lk, limit, [&]() REQUIRES(s_->mu) { return s_->passes >= target; });
}

void dispatcher::close(std::chrono::milliseconds limit) {
  MutexLock lk(s_->mu);
  s_->closed = true;
  s_->cv.notify_one();
  if (std::this_thread::get_id() == s_->thread) return;  // a handler cannot wait for itself
  s_->stoppedCv.wait_for(lk, limit, [this]() REQUIRES(s_->mu) { return s_->stopped; });
}

}  // namespace zelvo::engine
