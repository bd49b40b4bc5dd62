// Small synchronisation helpers: a mutex whose lock contracts clang checks
// (-Wthread-safety; the annotations are nothing under other compilers),
// and a wait group.
//
// Thread contract: everything here is made to be shared between threads;
// every operation is safe from any thread.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "base/context.h"

#if defined(__clang__)
#define ZELVO_TSA(x) __attribute__((x))
#else
#define ZELVO_TSA(x)
#endif

// A type that is a lock; a member only read or written with it held; a
// function that must be called with it held, or without it; functions
// that take or give it back; a function the analysis cannot follow.
#define CAPABILITY(x) ZELVO_TSA(capability(x))
#define SCOPED_CAPABILITY ZELVO_TSA(scoped_lockable)
#define GUARDED_BY(x) ZELVO_TSA(guarded_by(x))
#define PT_GUARDED_BY(x) ZELVO_TSA(pt_guarded_by(x))
#define REQUIRES(...) ZELVO_TSA(requires_capability(__VA_ARGS__))
#define EXCLUDES(...) ZELVO_TSA(locks_excluded(__VA_ARGS__))
#define ACQUIRE(...) ZELVO_TSA(acquire_capability(__VA_ARGS__))
#define RELEASE(...) ZELVO_TSA(release_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) ZELVO_TSA(try_acquire_capability(__VA_ARGS__))
#define NO_THREAD_SAFETY_ANALYSIS ZELVO_TSA(no_thread_safety_analysis)

namespace zelvo {

// std::mutex, declared a capability so that GUARDED_BY and REQUIRES on
// what it guards are checked. Waits go through std::condition_variable_any
// with a MutexLock.
class CAPABILITY("mutex") Mutex {
 public:
  void lock() ACQUIRE() { mu_.lock(); }
  void unlock() RELEASE() { mu_.unlock(); }
  bool try_lock() TRY_ACQUIRE(true) { return mu_.try_lock(); }

 private:
  std::mutex mu_;
};

// Holds a Mutex for its scope, like std::unique_lock: it may be given back
// and taken again inside the scope (around a call out), and waited on.
class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mu) ACQUIRE(mu) : mu_(mu) { mu_.lock(); }
  ~MutexLock() RELEASE() {
    if (held_) mu_.unlock();
  }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

  void unlock() RELEASE() {
    mu_.unlock();
    held_ = false;
  }
  void lock() ACQUIRE() {
    mu_.lock();
    held_ = true;
  }

 private:
  Mutex& mu_;
  bool held_ = true;
};

// Counts running threads; Wait returns once the count is back at zero.
class WaitGroup {
 public:
  void Add(int64_t n = 1) EXCLUDES(mu_) {
    MutexLock lk(mu_);
    n_ += n;
    if (n_ == 0) cv_.notify_all();
  }
  void Done() EXCLUDES(mu_) { Add(-1); }
  void Wait() EXCLUDES(mu_) {
    MutexLock lk(mu_);
    cv_.wait(lk, [this]() REQUIRES(mu_) { return n_ <= 0; });
  }
  // Waits until the count is back at zero or `ctx` ends; whether the count
  // reached zero.
  bool Wait(const Context& ctx) EXCLUDES(mu_) {
    MutexLock lk(mu_);
    return ctx.Wait(cv_, lk, [this]() REQUIRES(mu_) { return n_ <= 0; });
  }

 private:
  Mutex mu_;
  std::condition_variable_any cv_;
  int64_t n_ GUARDED_BY(mu_) = 0;
};

}  // namespace zelvo
