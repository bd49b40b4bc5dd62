// Cancellation contexts: a cancellation signal with an optional deadline.
// Children end with their parents; every wait made through a context ends
// early when it ends; its error is Canceled or DeadlineExceeded.
//
// Thread contract: a Context is a cheap handle to shared state; copies of
// it and all its operations are safe from any thread at once. A CancelFunc
// may be called from any thread, any number of times; every wait through
// the context (or a child) then ends on its own thread. Nothing here calls
// out to other code.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>

#include "base/errors.h"

namespace zelvo {

using Clock = std::chrono::steady_clock;
using Duration = std::chrono::nanoseconds;

// The two errors a context ends with.
extern const Err Canceled;          // "context canceled"
extern const Err DeadlineExceeded;  // "context deadline exceeded"

namespace detail {
struct CtxState;
}

class Context {
 public:
  // A context that never ends (the background context).
  Context();

  // True once the context (or an ancestor) was cancelled or its deadline passed.
  bool Done() const;
  // No error while running; Canceled or DeadlineExceeded once done.
  Err Error() const;
  // The earliest deadline of this context and its ancestors, if any.
  std::optional<Clock::time_point> Deadline() const;

  // A token that is stopped when the context ends, for
  // std::condition_variable_any waits and std::stop_callback.
  std::stop_token Token() const;

  // Waits for `d` or until the context ends. No error when the time passed,
  // the context's error otherwise.
  Err Sleep(Duration d) const;

  // Waits on `cv` until `pred` holds or the context ends. Returns whether
  // `pred` holds (false means the context ended first). `lock` is held
  // (a std::unique_lock or a MutexLock of base/sync.h).
  template <class Lock, class Pred>
  bool Wait(std::condition_variable_any& cv, Lock& lock, Pred pred) const {
    return cv.wait(lock, Token(), std::move(pred));
  }
  // Like Wait, but also gives up at `until`.
  template <class Lock, class Pred>
  bool WaitUntil(std::condition_variable_any& cv, Lock& lock, Clock::time_point until, Pred pred) const {
    return cv.wait_until(lock, Token(), until, std::move(pred));
  }

 private:
  friend struct CancelFunc;
  friend std::pair<Context, struct CancelFunc> WithCancel(const Context&);
  friend std::pair<Context, struct CancelFunc> WithDeadline(const Context&, Clock::time_point);
  explicit Context(std::shared_ptr<detail::CtxState> s) : s_(std::move(s)) {}
  std::shared_ptr<detail::CtxState> s_;  // null for the background context
};

// Ends its context with Canceled; calling it again does nothing.
struct CancelFunc {
  std::shared_ptr<detail::CtxState> s;
  void operator()() const;
};

inline Context Background() { return Context(); }
std::pair<Context, CancelFunc> WithCancel(const Context& parent);
std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Clock::time_point deadline);
std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Duration d);

// Whether `err` is one of the two context errors (through any wrapping).
bool IsContextErr(const Err& err);

}  // namespace zelvo
