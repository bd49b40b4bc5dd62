// A notification service for the in-program tests: owns
// org.freedesktop.Notifications on the session bus and speaks its
// protocol (Notify, CloseNotification, GetCapabilities,
// GetServerInformation, the signals ActionInvoked and NotificationClosed).
// Every Notify call is appended to FILE as one JSON line; a test invokes
// an action as a user's click would with the method InvokeAction(id, key)
// of the interface nl.zelvo.test.Standin at /standin.
//   notifystandin FILE
// Prints "ready" once it owns the name; ends on SIGTERM.
#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QObject>
#include <QStringList>
#include <QVariantMap>
#include <csignal>
#include <cstdio>

namespace {

const QString kPath = "/org/freedesktop/Notifications";
const QString kInterface = "org.freedesktop.Notifications";

void emitSignal(const QString& name, const QVariantList& args) {
  QDBusMessage m = QDBusMessage::createSignal(kPath, kInterface, name);
  m.setArguments(args);
  QDBusConnection::sessionBus().send(m);
}

class Notifications : public QObject {
  Q_OBJECT
  Q_CLASSINFO("D-Bus Interface", "org.freedesktop.Notifications")

 public:
  explicit Notifications(QString file) : file_(std::move(file)) {}

 public slots:
  uint Notify(const QString& app, uint replaces, const QString& icon, const QString& summary, const QString& body,
              const QStringList& actions, const QVariantMap& hints, int timeout) {
    const uint id = replaces != 0 ? replaces : next_++;
    QJsonObject o{{"id", int(id)},          {"replaces", int(replaces)}, {"app", app},
                  {"icon", icon},           {"summary", summary},        {"body", body},
                  {"actions", QJsonArray::fromStringList(actions)},      {"timeout", timeout},
                  {"desktopEntry", hints.value("desktop-entry").toString()}};
    QFile f(file_);
    if (f.open(QIODevice::Append)) {
      f.write(QJsonDocument(o).toJson(QJsonDocument::Compact) + "\n");
      f.close();
    }
    return id;
  }
  void CloseNotification(uint id) { emitSignal("NotificationClosed", {id, 3u}); }
  QStringList GetCapabilities() { return {"actions", "body"}; }
  QString GetServerInformation(QString& vendor, QString& version, QString& protocolVersion) {
    vendor = "zelvo-tests";
    version = "1";
    protocolVersion = "1.2";
    return "notifystandin";
  }

 private:
  QString file_;
  uint next_ = 1;
};

class Standin : public QObject {
  Q_OBJECT
  Q_CLASSINFO("D-Bus Interface", "nl.zelvo.test.Standin")

 public slots:
  void InvokeAction(uint id, const QString& key) {
    emitSignal("ActionInvoked", {id, key});
    emitSignal("NotificationClosed", {id, 2u});
  }
};

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  if (argc != 2) {
    std::fprintf(stderr, "usage: notifystandin FILE\n");
    return 2;
  }
  std::signal(SIGTERM, [](int) { QCoreApplication::quit(); });
  QDBusConnection bus = QDBusConnection::sessionBus();
  if (!bus.isConnected()) {
    std::fprintf(stderr, "notifystandin: no session bus\n");
    return 1;
  }
  Notifications n(QString::fromLocal8Bit(argv[1]));
  Standin s;
  if (!bus.registerObject(kPath, &n, QDBusConnection::ExportAllSlots) ||
      !bus.registerObject("/standin", &s, QDBusConnection::ExportAllSlots)) {
    std::fprintf(stderr, "notifystandin: cannot register its objects\n");
    return 1;
  }
  if (!bus.registerService("org.freedesktop.Notifications")) {
    std::fprintf(stderr, "notifystandin: the name is taken: %s\n", bus.lastError().message().toLocal8Bit().constData());
    return 1;
  }
  std::printf("ready\n");
  std::fflush(stdout);
  return app.exec();
}

#include "notifystandin.moc"
