#include "desktop/netwatch.h"

#include <QDBusConnectionInterface>
#include <QDBusInterface>
#include <QDBusReply>
#include <QDBusVariant>
#include <QVariant>

namespace zelvo::desktop {

namespace {

constexpr char kNM[] = "org.freedesktop.NetworkManager";
constexpr char kNMPath[] = "/org/freedesktop/NetworkManager";
constexpr char kLogin[] = "org.freedesktop.login1";
constexpr char kLoginPath[] = "/org/freedesktop/login1";
constexpr char kLoginManager[] = "org.freedesktop.login1.Manager";

// NetworkManager's NM_STATE_CONNECTED_LOCAL and above: local, site, global.
// A service on the organisation's own network is reachable at "site", so
// every connected state counts.
constexpr uint kConnectedLocal = 50;

bool connected(uint state) { return state >= kConnectedLocal; }

}  // namespace

NetWatch::NetWatch(QDBusConnection bus, NetEvents events, log::Logger log, QObject* parent)
    : QObject(parent), bus_(std::move(bus)), ev_(std::move(events)), log_(std::move(log)) {
  if (!bus_.isConnected()) {
    log_.Info("geen systeembus: netwerkwijzigingen en slaapstand worden niet gevolgd");
    return;
  }
  QDBusConnectionInterface* names = bus_.interface();
  auto has = [&](const char* name) {
    if (!names) return false;
    QDBusReply<bool> r = names->isServiceRegistered(QString::fromLatin1(name));
    return r.isValid() && r.value();
  };
  // The subscriptions follow the names, so a service that starts later is
  // heard too; only the log line depends on whether it is there now.
  network_ = has(kNM);
  bus_.connect(kNM, kNMPath, kNM, "StateChanged", this, SLOT(onStateChanged(uint)));
  if (network_) {
    QDBusInterface props(kNM, kNMPath, "org.freedesktop.DBus.Properties", bus_);
    QDBusReply<QDBusVariant> st = props.call("Get", QString::fromLatin1(kNM), QStringLiteral("State"));
    if (st.isValid()) state_ = st.value().variant().toUInt();
  } else {
    log_.Info("geen NetworkManager: netwerkwijzigingen worden niet gevolgd");
  }
  sleep_ = has(kLogin);
  bus_.connect(kLogin, kLoginPath, kLoginManager, "PrepareForSleep", this, SLOT(onPrepareForSleep(bool)));
  if (sleep_) {
    takeDelay();
  } else {
    log_.Info("geen logind: de slaapstand wordt niet gevolgd");
  }
}

NetWatch::~NetWatch() = default;

void NetWatch::takeDelay() {
  QDBusInterface mgr(kLogin, kLoginPath, kLoginManager, bus_);
  QDBusReply<QDBusUnixFileDescriptor> fd =
      mgr.call("Inhibit", QStringLiteral("sleep"), QStringLiteral("Zelvo"),
               QStringLiteral("Uploads stoppen voor de slaapstand"), QStringLiteral("delay"));
  if (fd.isValid()) {
    delay_ = fd.value();
  } else {
    // Without the lock the machine may sleep before the uploads stop; their
    // connections then die in the sleep and the stall bound catches them.
    log_.Info("slaapstand niet uit te stellen", {{"err", fd.error().message().toStdString()}});
  }
}

void NetWatch::onStateChanged(uint state) {
  uint before = state_;
  state_ = state;
  // Worth a try when the machine connects, or connects to more (a VPN or
  // the wider network come up); not when it stays or loses reach.
  if (!connected(state) || (connected(before) && state <= before)) return;
  if (ev_.NetworkBack) ev_.NetworkBack();
}

void NetWatch::onPrepareForSleep(bool sleeping) {
  if (ev_.PrepareForSleep) ev_.PrepareForSleep(sleeping);
  if (sleeping) {
    // Done: the machine may sleep now.
    delay_ = QDBusUnixFileDescriptor();
  } else if (!delay_.isValid()) {
    takeDelay();
  }
}

}  // namespace zelvo::desktop
