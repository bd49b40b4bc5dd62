#include "base/context.h"

#include <map>
#include <thread>

namespace zelvo {

const Err Canceled = Err::New("context canceled");
const Err DeadlineExceeded = Err::New("context deadline exceeded");

namespace detail {

struct CtxState {
  std::stop_source src;
  std::mutex mu;
  Err err;  // guarded by mu; set once
  std::optional<Clock::time_point> deadline;
  std::shared_ptr<CtxState> parent;  // keeps the ancestors (and their links) alive
  std::optional<std::stop_callback<std::function<void()>>> parentLink;

  void end(const Err& why) {
    {
      std::lock_guard lk(mu);
      if (err) return;
      err = why;
    }
    src.request_stop();
  }
  Err error() {
    std::lock_guard lk(mu);
    return err;
  }
};

namespace {

// One thread ends contexts whose deadline has come; it lives as long as
// there are deadlines to watch and is started again when one is added.
class DeadlineTimer {
 public:
  static DeadlineTimer& get() {
    static DeadlineTimer* t = new DeadlineTimer();  // never destroyed: may run at exit
    return *t;
  }
  void add(Clock::time_point at, const std::shared_ptr<CtxState>& s) {
    std::lock_guard lk(mu_);
    due_.emplace(at, s);
    if (!running_) {
      running_ = true;
      std::thread([this] { loop(); }).detach();
    }
    cv_.notify_one();
  }

 private:
  void loop() {
    std::unique_lock lk(mu_);
    while (!due_.empty()) {
      auto it = due_.begin();
      if (Clock::now() >= it->first) {
        auto w = it->second;
        due_.erase(it);
        lk.unlock();
        if (auto s = w.lock()) s->end(DeadlineExceeded);
        lk.lock();
        continue;
      }
      cv_.wait_until(lk, it->first);
    }
    running_ = false;
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::multimap<Clock::time_point, std::weak_ptr<CtxState>> due_;  // guarded by mu_
  bool running_ = false;                                           // guarded by mu_
};

std::shared_ptr<CtxState> child(const std::shared_ptr<CtxState>& parent) {
  auto s = std::make_shared<CtxState>();
  if (!parent) return s;
  s->parent = parent;
  s->deadline = parent->deadline;
  CtxState* raw = s.get();
  CtxState* p = parent.get();
  // Registered on the parent's token: runs at once if the parent already ended.
  s->parentLink.emplace(parent->src.get_token(),
                        std::function<void()>([raw, p] { raw->end(p->error()); }));
  return s;
}

}  // namespace
}  // namespace detail

Context::Context() = default;

bool Context::Done() const {
  if (!s_) return false;
  if (s_->src.stop_requested()) return true;
  if (s_->deadline && Clock::now() >= *s_->deadline) {
    s_->end(DeadlineExceeded);
    return true;
  }
  return false;
}

Err Context::Error() const {
  if (!s_) return {};
  if (!Done()) return {};
  return s_->error();
}

std::optional<Clock::time_point> Context::Deadline() const {
  if (!s_) return std::nullopt;
  return s_->deadline;
}

std::stop_token Context::Token() const {
  if (!s_) return std::stop_token();  // never stops
  Done();                             // ends a context whose deadline passed
  return s_->src.get_token();
}

Err Context::Sleep(Duration d) const {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lk(mu);
  auto until = Clock::now() + d;
  WaitUntil(cv, lk, until, [] { return false; });
  if (Done()) return Error();
  return {};
}

void CancelFunc::operator()() const {
  if (s) s->end(Canceled);
}

std::pair<Context, CancelFunc> WithCancel(const Context& parent) {
  auto s = detail::child(parent.s_);
  return {Context(s), CancelFunc{s}};
}

std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Clock::time_point deadline) {
  auto s = detail::child(parent.s_);
  if (!s->deadline || deadline < *s->deadline) {
    s->deadline = deadline;
    detail::DeadlineTimer::get().add(deadline, s);
  }
  return {Context(s), CancelFunc{s}};
}

std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Duration d) {
  return WithDeadline(parent, Clock::now() + d);
}

bool IsContextErr(const Err& err) { return Is(err, Canceled) || Is(err, DeadlineExceeded); }

}  // namespace zelvo
