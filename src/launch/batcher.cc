#include "launch/batcher.h"

namespace zelvo::launch {

Batcher::Batcher(Duration window, FlushFunc flush) : window_(window), flush_(std::move(flush)) {}

Batcher::~Batcher() { Stop(); }

void Batcher::Add(const std::vector<std::string>& paths) {
  if (paths.empty()) return;
  std::unique_lock lk(mu_);
  if (stopped_) return;
  for (const auto& p : paths) {
    if (seen_.insert(p).second) paths_.push_back(p);
  }
  if (paths_.size() >= kFlushAt) {
    std::vector<std::string> taken = takeLocked();
    lk.unlock();
    hand(std::move(taken));
    return;
  }
  // Every addition moves the hand-on to a window after now; the timer
  // thread looks at due_ each time it wakes, so a wait that was set for an
  // earlier moment never hands on a batch early.
  due_ = Clock::now() + window_;
  if (!timer_.joinable()) timer_ = std::thread([this] { timerLoop(); });
  cv_.notify_all();
}

std::vector<std::string> Batcher::takeLocked() {
  std::vector<std::string> taken;
  taken.swap(paths_);
  seen_.clear();
  due_.reset();
  return taken;
}

void Batcher::hand(std::vector<std::string> taken) {
  if (!taken.empty() && flush_) flush_(std::move(taken));
}

void Batcher::fire() {
  std::vector<std::string> taken;
  {
    std::lock_guard lk(mu_);
    taken = takeLocked();
  }
  hand(std::move(taken));
}

void Batcher::Stop() {
  std::thread t;
  {
    std::lock_guard lk(mu_);
    stopped_ = true;
    paths_.clear();
    seen_.clear();
    due_.reset();
    t = std::move(timer_);
  }
  cv_.notify_all();
  if (!t.joinable()) return;
  if (t.get_id() == std::this_thread::get_id()) {
    t.detach();  // called from a flush on the timer thread, which ends by itself
    return;
  }
  t.join();
}

void Batcher::timerLoop() {
  std::unique_lock lk(mu_);
  while (!stopped_) {
    if (!due_) {
      cv_.wait(lk);
      continue;
    }
    Clock::time_point due = *due_;
    if (Clock::now() < due) {
      cv_.wait_until(lk, due);
      continue;  // due_ may have moved or gone meanwhile
    }
    std::vector<std::string> taken = takeLocked();
    lk.unlock();
    hand(std::move(taken));
    lk.lock();
  }
}

}  // namespace zelvo::launch
