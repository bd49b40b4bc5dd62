// Desktop notifications through the freedesktop notification service on
// the session bus (org.freedesktop.Notifications): a box whose uploads are
// all done and that can be shared, an upload that failed with a message
// for the user, uploads that wait for a sign-in, and a shared link. Only
// while the window is hidden or not active, and only with the setting on;
// one notification per box and event, replaced rather than stacked. Where
// no service answers there is no notification, only a log line.
//
// Thread contract: made, destroyed and driven (its D-Bus traffic, the
// window checks, the action callback) on the interface thread. Event may
// be called from any thread; it never waits for the engine: lookups run
// on a pool thread of their own.
#pragma once

#include <QObject>
#include <QString>
#include <QThreadPool>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "base/context.h"
#include "base/log.h"
#include "core/core.h"

namespace zelvo::desktop {

struct NotifierOptions {
  std::shared_ptr<core::Core> Core;       // absent: nothing is looked up
  std::function<bool()> Enabled;          // the setting; any thread
  std::function<bool()> WindowActive;     // interface thread
  std::function<void(const std::string& boxID)> Open;  // interface thread: show the window on the box
  log::Logger Logger = log::Logger::Discard();
};

class Notifier : public QObject {
  Q_OBJECT

 public:
  explicit Notifier(NotifierOptions opts, QObject* parent = nullptr);
  ~Notifier() override;

  // An event as the page receives it ("zelvo:job" and its JSON).
  void Event(const std::string& name, const std::string& dataJSON);
  // Whether the window counts as active, kept by the host on the
  // interface thread; read by Event to skip lookups that would show nothing.
  // The moment it stops being active is kept too: a box first looked at
  // while the window is away counts as shared then if its link was shared
  // since that moment.
  void SetWindowActive(bool active);
  // Ends the lookups; called before the engine closes.
  void Stop();

 private slots:
  void actionInvoked(uint id, const QString& action);
  void closed(uint id, uint reason);

 private:
  struct Shown {
    std::string key;
    std::string boxID;
  };
  void post(std::string key, std::string boxID, QString summary, QString body, bool openAction);
  void send(const std::string& key);  // interface thread
  void lookupBox(const std::string& boxID, bool uploadsDone);

  NotifierOptions opts_;
  std::atomic<bool> active_{false};
  std::atomic<int64_t> awaySince_;  // Unix seconds: when the window last stopped being active (or the start)
  Context ctx_;
  CancelFunc cancel_;
  QThreadPool lookups_;

  // Interface thread only.
  struct Pending {
    std::string boxID;
    QString summary, body;
    bool openAction = false;
  };
  std::map<std::string, uint> ids_;          // key -> the service's id of its notification
  std::map<uint, Shown> shown_;              // the service's id -> what it shows
  std::map<std::string, Pending> next_;      // key -> content waiting for its send
  std::set<std::string> sending_;            // keys with a Notify call on its way
  bool absentLogged_ = false;

  // Event's thread (the controller's pump) only.
  std::map<std::string, std::string> jobState_;  // job id -> last state and wait ("failed", "waiting/signin")

  std::mutex mu_;
  std::map<std::string, bool> sharedSeen_;  // guarded by mu_: box id -> shared when last looked up
};

}  // namespace zelvo::desktop
