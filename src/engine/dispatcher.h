// The event dispatcher: an unbounded list of events delivered in order to
// every subscriber on one delivery thread of its own, so that a handler may
// call back into the engine (even subscribe or end its own subscription).
#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include "core/records.h"

namespace zelvo::engine {

class dispatcher {
 public:
  using Handler = std::function<void(const core::Event&)>;

  dispatcher();
  ~dispatcher();
  dispatcher(const dispatcher&) = delete;
  dispatcher& operator=(const dispatcher&) = delete;

  // Appends the event and returns at once; dropped after close.
  void emit(core::Event ev);
  // Files the handler; the returned function ends the subscription (a
  // second call, or a call after the dispatcher is gone, does nothing).
  std::function<void()> subscribe(Handler h);
  // Stops taking events and waits until the delivery thread has delivered
  // what is queued and ended, or `limit` has passed.
  void close(std::chrono::milliseconds limit = std::chrono::seconds(3));
  // Waits until every event emitted before the call has been delivered (to
  // the subscribers there were when its turn came), or `limit` has passed.
  // Returns whether they were. On the delivery thread it returns false.
  bool flush(std::chrono::milliseconds limit);

  struct state;

 private:
  // Shared with the delivery thread and the unsubscribe functions, so that
  // neither depends on the dispatcher object staying alive.
  std::shared_ptr<state> s_;
};

}  // namespace zelvo::engine
