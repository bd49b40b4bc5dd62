// One running instance per user: the first start listens on a local socket
// in a private runtime folder; a later start connects, hands over its
// arguments and ends. A socket left behind by a killed instance is removed
// only after a connection to it was refused, and the check-and-listen is
// guarded by a lock file, so two simultaneous starts end with one running.
#pragma once

#include <QObject>
#include <QString>
#include <QStringList>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/errors.h"

class QLocalServer;

namespace zelvo::desktop {

// The private folder for the socket and lock: $XDG_RUNTIME_DIR/zelvo, or
// /tmp/zelvo-<uid> when that is unset (as root in CI). Created 0700; an
// existing one must belong to this user and allow nobody else in.
Result<std::string> RuntimeFolder();

class Instance : public QObject {
  Q_OBJECT
 public:
  // Arguments of a later start, without its program path.
  using Handler = std::function<void(std::vector<std::string> args)>;

  // Becomes the running instance, or hands `argv` (with the program path
  // first) to the one already running. `handedOver` tells which.
  static Result<std::unique_ptr<Instance>> Acquire(const std::string& folder, const std::string& id,
                                                   const QStringList& argv, bool* handedOver);
  ~Instance() override;

  // Where later starts' arguments go (on the interface thread).
  void OnLaunch(Handler h) { handler_ = std::move(h); }

 private:
  Instance() = default;
  void accept();
  QLocalServer* server_ = nullptr;
  QString path_;
  Handler handler_;
};

}  // namespace zelvo::desktop
