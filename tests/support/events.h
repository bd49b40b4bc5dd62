// Collects the events of an engine (anything with Subscribe) in the order
// they arrive, and waits for the ones a test expects.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/records.h"

namespace zelvo::testing {

// What the handler touches is shared with it, since ending a subscription
// does not wait for a delivery already under way. Every wait is bounded
// (two minutes unless told), so a broken engine fails the test instead of
// hanging it.
class EventRecorder {
 public:
  enum class Start {
    kNow,            // events still on their way from before count too
    kAfterSettling,  // only events emitted after it is made
  };

  template <class Source>
  explicit EventRecorder(Source& src, Start start = Start::kNow) : s_(std::make_shared<state>()) {
    if (start == Start::kAfterSettling) {
      EXPECT_TRUE(src.SettleEvents(std::chrono::minutes(2))) << "earlier events still undelivered";
    }
    end_ = src.Subscribe([s = s_](const core::Event& ev) {
      std::lock_guard lk(s->mu);
      s->all.push_back(ev);
      s->cv.notify_all();
    });
  }
  ~EventRecorder() { end_(); }
  EventRecorder(const EventRecorder&) = delete;
  EventRecorder& operator=(const EventRecorder&) = delete;

  // Until `match` holds for the events so far; false when time ran out.
  bool waitUntil(const std::function<bool(const std::vector<core::Event>&)>& match,
                 std::chrono::nanoseconds limit = std::chrono::minutes(2)) {
    std::unique_lock lk(s_->mu);
    return s_->cv.wait_for(lk, limit, [&] { return match(s_->all); });
  }
  // Until one event matches.
  bool waitFor(const std::function<bool(const core::Event&)>& match,
               std::chrono::nanoseconds limit = std::chrono::minutes(2)) {
    return waitUntil(
        [&](const std::vector<core::Event>& evs) {
          for (const auto& ev : evs) {
            if (match(ev)) return true;
          }
          return false;
        },
        limit);
  }
  std::vector<core::Event> all() {
    std::lock_guard lk(s_->mu);
    return s_->all;
  }
  // The box ids of the "boxes" events, in order, once `n` arrived (or the
  // ones there are when the time is up).
  std::vector<std::string> boxes(size_t n) {
    std::unique_lock lk(s_->mu);
    s_->cv.wait_for(lk, std::chrono::minutes(2), [&] { return boxesLocked().size() >= n; });
    return boxesLocked();
  }

 private:
  struct state {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<core::Event> all;  // guarded by mu
  };
  std::vector<std::string> boxesLocked() const {
    std::vector<std::string> ids;
    for (const auto& ev : s_->all) {
      if (ev.Type == core::event_type::kBoxes) ids.push_back(std::get<core::BoxChange>(ev.Data).BoxID);
    }
    return ids;
  }
  std::shared_ptr<state> s_;
  std::function<void()> end_;
};

}  // namespace zelvo::testing
