// Compiled, not run, by the base tests under clang's -Wthread-safety: a
// member GUARDED_BY a Mutex touched without it, a REQUIRES function called
// without the lock, and a member touched after MutexLock gave the lock back
// must each be an error; MISUSE 0 is the right use of all of them (a wait
// on a condition variable, a lock given back around a call out).
#include <condition_variable>

#include "base/sync.h"

namespace {

class counter {
 public:
  void add() EXCLUDES(mu_) {
    zelvo::MutexLock lk(mu_);
    addLocked();
#if MISUSE == 3
    lk.unlock();
    n_++;
#else
    lk.unlock();
    callOut();
    lk.lock();
    cv_.notify_all();
#endif
  }
  bool waitFor(int n, const zelvo::Context& ctx) EXCLUDES(mu_) {
    zelvo::MutexLock lk(mu_);
    return ctx.Wait(cv_, lk, [&]() REQUIRES(mu_) { return n_ >= n; });
  }
  int peek() {
#if MISUSE == 1
    return n_;
#elif MISUSE == 2
    addLocked();
    return 0;
#else
    zelvo::MutexLock lk(mu_);
    return n_;
#endif
  }

 private:
  void addLocked() REQUIRES(mu_) { n_++; }
  static void callOut() {}

  zelvo::Mutex mu_;
  std::condition_variable_any cv_;
  int n_ GUARDED_BY(mu_) = 0;
};

}  // namespace

int use() {
  counter c;
  c.add();
  zelvo::WaitGroup wg;
  wg.Add();
  wg.Done();
  wg.Wait();
  return c.waitFor(1, zelvo::Background()) ? c.peek() : 0;
}
