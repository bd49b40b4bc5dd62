// Watches the system bus for the network coming back or changing
// (NetworkManager's state) and for the machine going to sleep and waking up
// (logind's PrepareForSleep), and tells the program. Without those services
// (a container, a minimal desktop) it says so in the log once and reports
// nothing: the engine's own ticks and back-offs still recover, only later.
#pragma once

#include <QDBusConnection>
#include <QDBusUnixFileDescriptor>
#include <QObject>
#include <functional>

#include "base/log.h"

namespace zelvo::desktop {

// Called on the thread that owns the watcher (the interface thread).
struct NetEvents {
  std::function<void()> NetworkBack;        // connected after another state, or connected anew
  std::function<void(bool)> PrepareForSleep;  // true: about to sleep; false: woke up
};

class NetWatch final : public QObject {
  Q_OBJECT

 public:
  // Watches `bus`: the system bus in the program, a private one in tests.
  NetWatch(QDBusConnection bus, NetEvents events, log::Logger log, QObject* parent = nullptr);
  ~NetWatch() override;

  // Whether the services were there at the start.
  bool WatchesNetwork() const { return network_; }
  bool WatchesSleep() const { return sleep_; }
  // Whether a delay lock on sleeping is held now.
  bool HoldsSleepDelay() const { return delay_.isValid(); }

 private Q_SLOTS:
  void onStateChanged(uint state);
  void onPrepareForSleep(bool sleeping);

 private:
  // Asks logind to wait for us (a few seconds at most, by its own limit)
  // before the machine sleeps, so that uploads stop cleanly first.
  void takeDelay();

  QDBusConnection bus_;
  NetEvents ev_;
  log::Logger log_;
  bool network_ = false;
  bool sleep_ = false;
  uint state_ = 0;  // NetworkManager's last state; 0 is its "unknown"
  QDBusUnixFileDescriptor delay_;
};

}  // namespace zelvo::desktop
