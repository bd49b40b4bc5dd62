// Stand-ins for NetworkManager and logind on a D-Bus connection: they
// answer the calls the program makes (NetworkManager's State property,
// logind's Inhibit, which hands out a real file descriptor) as those
// services do. Their signals are sent by whoever owns the connection.
#pragma once

#include <poll.h>
#include <unistd.h>

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusUnixFileDescriptor>
#include <QDBusVariant>
#include <QDBusVirtualObject>
#include <atomic>
#include <mutex>
#include <vector>

namespace zelvo::desktop::testing {

inline constexpr char kNM[] = "org.freedesktop.NetworkManager";
inline constexpr char kNMPath[] = "/org/freedesktop/NetworkManager";
inline constexpr char kLogin[] = "org.freedesktop.login1";
inline constexpr char kLoginPath[] = "/org/freedesktop/login1";

// NetworkManager's State property and logind's Inhibit.
class Standin final : public QDBusVirtualObject {
 public:
  std::atomic<uint> state{20};  // disconnected
  std::atomic<int> inhibits{0};

  ~Standin() override {
    std::lock_guard lk(mu_);
    for (int fd : writers_) ::close(fd);
  }

  bool handleMessage(const QDBusMessage& m, const QDBusConnection& conn) override {
    if (m.interface() == "org.freedesktop.DBus.Properties" && m.member() == "Get") {
      conn.send(m.createReply(QVariant::fromValue(QDBusVariant(QVariant::fromValue(state.load())))));
      return true;
    }
    if (m.member() == "Inhibit") {
      int p[2];
      if (::pipe(p) != 0) return false;
      conn.send(m.createReply(QVariant::fromValue(QDBusUnixFileDescriptor(p[0]))));
      ::close(p[0]);  // the message carried a copy
      std::lock_guard lk(mu_);
      writers_.push_back(p[1]);
      ++inhibits;
      return true;
    }
    return false;
  }
  QString introspect(const QString&) const override { return {}; }

  // How many of the delay locks handed out are still held by someone.
  int Held() {
    std::lock_guard lk(mu_);
    int held = 0;
    for (int fd : writers_) {
      pollfd p{fd, POLLOUT, 0};
      ::poll(&p, 1, 0);
      if (!(p.revents & POLLERR)) ++held;
    }
    return held;
  }

 private:
  std::mutex mu_;
  std::vector<int> writers_;  // guarded by mu_: write ends of the locks' pipes
};

// Owns both services' names on `conn` with `s` answering at their paths.
inline bool OwnNames(QDBusConnection& conn, Standin& s) {
  return conn.registerVirtualObject(kNMPath, &s) && conn.registerVirtualObject(kLoginPath, &s) &&
         conn.registerService(kNM) && conn.registerService(kLogin);
}

inline bool EmitState(QDBusConnection& conn, Standin& s, uint state) {
  s.state = state;
  QDBusMessage sig = QDBusMessage::createSignal(kNMPath, kNM, "StateChanged");
  sig << state;
  return conn.send(sig);
}

inline bool EmitSleep(QDBusConnection& conn, bool sleeping) {
  QDBusMessage sig = QDBusMessage::createSignal(kLoginPath, "org.freedesktop.login1.Manager", "PrepareForSleep");
  sig << sleeping;
  return conn.send(sig);
}

}  // namespace zelvo::desktop::testing
