#include "desktop/window.h"

#include <QCloseEvent>
#include <QCoreApplication>
#include <QDesktopServices>
#include <QMetaObject>
#include <QThread>

namespace zelvo::desktop {

Bridge::Bridge(CallFn fn, QObject* parent) : QObject(parent), fn_(std::move(fn)) {
  // Calls that block (sign-in, uploads being accepted) must not hold up the
  // quick ones behind them.
  pool_.setMaxThreadCount(32);
  pool_.setExpiryTimeout(30000);
}

void Bridge::call(int id, const QString& method, const QString& argsJSON) {
  if (finished_) return;
  std::string m = method.toStdString();
  std::string a = argsJSON.toStdString();
  pool_.start([this, id, m = std::move(m), a = std::move(a)] {
    std::string answer = fn_(m, a);
    QMetaObject::invokeMethod(
        this, [this, id, answer = QString::fromStdString(answer)] { emit reply(id, answer); }, Qt::QueuedConnection);
  });
}

void Bridge::Send(const std::string& name, const std::string& dataJSON) {
  QMetaObject::invokeMethod(
      this,
      [this, n = QString::fromStdString(name), d = QString::fromStdString(dataJSON)] { emit event(n, d); },
      Qt::QueuedConnection);
}

void Bridge::Finish() {
  finished_ = true;
  while (!pool_.waitForDone(20)) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
}

Page::Page(QUrl origin, QObject* parent) : QWebEnginePage(parent), origin_(std::move(origin)) {}

bool Page::SameOrigin(const QUrl& a, const QUrl& b) {
  return a.scheme() == b.scheme() && a.host() == b.host() && a.port() == b.port() && a.userInfo().isEmpty() &&
         b.userInfo().isEmpty();
}

bool Page::acceptNavigationRequest(const QUrl& url, NavigationType type, bool isMainFrame) {
  if (SameOrigin(url, origin_)) return true;
  // A link the user followed goes to the browser, where it belongs; the
  // page itself never leaves its origin.
  if (isMainFrame && type == NavigationTypeLinkClicked) OpenOutside(url);
  return false;
}

namespace {
// Catches the first address of a window the page asked for, hands it to the
// system browser and goes away; the window itself never appears.
class Catcher : public QWebEnginePage {
 public:
  explicit Catcher(QObject* parent) : QWebEnginePage(parent) {}

 protected:
  bool acceptNavigationRequest(const QUrl& url, NavigationType type, bool) override {
    if (!done_) {
      done_ = true;
      if (type == NavigationTypeLinkClicked) OpenOutside(url);
      deleteLater();
    }
    return false;
  }

 private:
  bool done_ = false;
};
}  // namespace

QWebEnginePage* Page::createWindow(WebWindowType type) {
  // Only a window the user asked for (a link with a target) is turned into
  // a browser tab; a script's window.open gets nothing.
  if (type == WebBrowserTab || type == WebBrowserBackgroundTab || type == WebBrowserWindow) return new Catcher(this);
  return nullptr;
}

void MainWindow::closeEvent(QCloseEvent* e) {
  if (quitting_()) {
    e->accept();
    return;
  }
  e->ignore();
  onClose_();
}

bool OpenOutside(const QUrl& url) {
  const QString s = url.scheme();
  if (s != "http" && s != "https" && s != "mailto") return false;
  return QDesktopServices::openUrl(url);
}

}  // namespace zelvo::desktop
