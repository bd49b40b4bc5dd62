#include "desktop/instance.h"

#include <sys/stat.h>
#include <unistd.h>

#include <QByteArray>
#include <QJsonArray>
#include <QJsonDocument>
#include <QLocalServer>
#include <QLocalSocket>
#include <QLockFile>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "launch/launch.h"

namespace zelvo::desktop {

namespace {

// Bounds for the talk between two instances on this computer. They only
// end a start that would otherwise hang on a stuck instance.
constexpr int kConnectMs = 5000;
constexpr int kTalkMs = 30000;  // the running one may still be starting up
constexpr int kLockMs = 30000;

enum class Handed { Refused, Delivered, NoAnswer };

// Hands the arguments over: one JSON array and a line feed, answered by
// "ok" and a line feed once the running instance has taken them. Only a
// refused connection means that nobody serves the socket.
Handed handOver(const QString& path, const QStringList& argv) {
  QLocalSocket sock;
  sock.connectToServer(path);
  if (!sock.waitForConnected(kConnectMs)) {
    return sock.error() == QLocalSocket::SocketTimeoutError ? Handed::NoAnswer : Handed::Refused;
  }
  QByteArray msg = QJsonDocument(QJsonArray::fromStringList(argv)).toJson(QJsonDocument::Compact) + '\n';
  sock.write(msg);
  if (!sock.waitForBytesWritten(kTalkMs)) return Handed::NoAnswer;
  QByteArray answer;
  while (!answer.contains('\n')) {
    if (!sock.waitForReadyRead(kTalkMs)) return Handed::NoAnswer;
    answer += sock.readAll();
  }
  return answer.startsWith("ok\n") ? Handed::Delivered : Handed::NoAnswer;
}

const Err ErrNoAnswer = Err::New("Zelvo draait al, maar antwoordt niet; sluit het eerst af");

}  // namespace

Result<std::string> RuntimeFolder() {
  const char* xdg = std::getenv("XDG_RUNTIME_DIR");
  std::string dir = (xdg && xdg[0] == '/') ? std::string(xdg) + "/zelvo" : "/tmp/zelvo-" + std::to_string(::getuid());
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return Fail(Err::New("map voor het venster maken: " + dir + ": " + std::strerror(errno)));
  }
  struct stat st{};
  if (::lstat(dir.c_str(), &st) != 0) return Fail(Err::New("map voor het venster: " + dir + ": " + std::strerror(errno)));
  // In a shared /tmp someone else may have made the folder first.
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::getuid() || (st.st_mode & 077) != 0) {
    return Fail(Err::New("map voor het venster: " + dir + " is niet alleen van deze gebruiker"));
  }
  return dir;
}

Result<std::unique_ptr<Instance>> Instance::Acquire(const std::string& folder, const std::string& id,
                                                    const QStringList& argv, bool* handedOver) {
  *handedOver = false;
  const QString base = QString::fromStdString(folder + "/" + id);
  const QString path = base + ".sock";

  // What ends this start at once: a running window took the arguments, or
  // one took the connection but never answered. Nothing when refused.
  auto handedToRunning = [&]() -> std::optional<Result<std::unique_ptr<Instance>>> {
    switch (handOver(path, argv)) {
      case Handed::Delivered:
        *handedOver = true;
        return nullptr;
      case Handed::NoAnswer:
        return Fail(ErrNoAnswer);
      case Handed::Refused:
        break;
    }
    return std::nullopt;
  };
  if (auto done = handedToRunning()) return std::move(*done);
  QLockFile lock(base + ".lock");
  lock.setStaleLockTime(0);  // a lock is stale only when its holder is gone
  if (!lock.tryLock(kLockMs)) return Fail(Err::New("de vergrendeling van het venster lukt niet"));
  // Someone may have started listening between our attempt and the lock.
  if (auto done = handedToRunning()) return std::move(*done);
  // The connection was refused: what is there is a socket nobody serves.
  QLocalServer::removeServer(path);
  std::unique_ptr<Instance> inst(new Instance());
  inst->path_ = path;
  inst->server_ = new QLocalServer(inst.get());
  inst->server_->setSocketOptions(QLocalServer::UserAccessOption);
  if (!inst->server_->listen(path)) {
    return Fail(Err::New("het venster kan niet luisteren op " + path.toStdString() + ": " +
                         inst->server_->errorString().toStdString()));
  }
  QObject::connect(inst->server_, &QLocalServer::newConnection, inst.get(), [p = inst.get()] { p->accept(); });
  return inst;
}

void Instance::accept() {
  while (QLocalSocket* sock = server_->nextPendingConnection()) {
    sock->setParent(this);
    auto buf = std::make_shared<QByteArray>();
    QObject::connect(sock, &QLocalSocket::disconnected, sock, &QObject::deleteLater);
    QObject::connect(sock, &QLocalSocket::readyRead, sock, [this, sock, buf] {
      *buf += sock->readAll();
      if (static_cast<size_t>(buf->size()) > launch::kMaxHandOverBytes) {
        sock->abort();  // not one of ours
        return;
      }
      int nl = buf->indexOf('\n');
      if (nl < 0) return;
      QJsonDocument doc = QJsonDocument::fromJson(buf->left(nl));
      buf->clear();
      if (!doc.isArray()) {
        sock->abort();
        return;
      }
      std::vector<std::string> args;
      const QJsonArray arr = doc.array();
      for (qsizetype i = 1; i < arr.size(); ++i) args.push_back(arr[i].toString().toStdString());
      sock->write("ok\n");
      sock->flush();
      sock->disconnectFromServer();
      if (handler_) handler_(std::move(args));
    });
  }
}

Instance::~Instance() {
  if (server_) server_->close();  // removes the socket file
}

}  // namespace zelvo::desktop
