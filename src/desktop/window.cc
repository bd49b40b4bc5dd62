#include "desktop/window.h"

#include <QCloseEvent>
#include <QCoreApplication>
#include <QDesktopServices>
#include <QMetaObject>
#include <QThread>
#include <QTimer>
#include <QWebEngineProfile>
#include <QWebEngineLoadingInfo>
#include <QWebEngineNewWindowRequest>

#include "core/enums.h"
#include "shell/reply.h"

namespace zelvo::desktop {

Bridge::Bridge(CallFn fn, QObject* parent, size_t maxPendingBytes)
    : QObject(parent), fn_(std::move(fn)), maxPending_(maxPendingBytes) {
  // Calls that block (sign-in, uploads being accepted) must not hold up the
  // quick ones behind them.
  pool_.setMaxThreadCount(32);
  pool_.setExpiryTimeout(30000);
}

void Bridge::call(int id, const QString& method, const QString& argsJSON) {
  if (finished_) return;
  std::string m = method.toStdString();
  std::string a = argsJSON.toStdString();
  // What waits for a worker is held in memory until it runs: past the
  // bound a call is answered at once, and the page may try again.
  const auto busy = [this, id] {
    const std::string answer = shell::EncodeReply(
        nullptr, core::Error{std::string(core::code::kBusy), "Zelvo heeft het even te druk. Probeer het zo opnieuw.", true});
    QMetaObject::invokeMethod(
        this, [this, id, answer = QString::fromStdString(answer)] { emit reply(id, answer); }, Qt::QueuedConnection);
  };
  if (calls_.fetch_add(1) >= kMaxPendingCalls) {
    calls_.fetch_sub(1);
    busy();
    return;
  }
  const size_t bytes = m.size() + a.size();
  size_t held = pending_.load();
  do {
    if (held + bytes > maxPending_) {
      calls_.fetch_sub(1);
      busy();
      return;
    }
  } while (!pending_.compare_exchange_weak(held, held + bytes));
  pool_.start([this, id, bytes, m = std::move(m), a = std::move(a)]() mutable {
    std::string answer = fn_(m, a);
    std::string().swap(a);
    pending_.fetch_sub(bytes);
    calls_.fetch_sub(1);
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

namespace {
// Takes a new window's contents so that they can go: it loads nothing and
// is deleted at its first navigation, or a second after it was made when
// none comes (a window opened without an address).
class Sink : public QWebEnginePage {
 public:
  Sink(QWebEngineProfile* profile, QObject* parent) : QWebEnginePage(profile, parent) {
    QTimer::singleShot(1000, this, &QObject::deleteLater);
  }

 protected:
  bool acceptNavigationRequest(const QUrl&, NavigationType, bool) override {
    deleteLater();
    return false;
  }
  QWebEnginePage* createWindow(WebWindowType) override { return nullptr; }
};
}  // namespace

Page::Page(QUrl origin, QObject* parent) : QWebEnginePage(parent), origin_(std::move(origin)) {
  // A window the user asked for (a link with a target, window.open from a
  // click) is an address for the system browser. Nothing is opened for a
  // script's own request, and no page is made for any of them.
  connect(this, &QWebEnginePage::newWindowRequested, this, [this](QWebEngineNewWindowRequest& r) {
    if (r.isUserInitiated()) OpenOutside(r.requestedUrl());
    // The engine has made the new window's contents already; they are
    // taken into a page that shows nothing and goes at once.
    r.openIn(new Sink(profile(), this));
  });
  // Some addresses (about:blank) are shown without asking
  // acceptNavigationRequest; the window goes back to its own page, where
  // alone the bridge answers. Only a load that took place counts: the
  // address of one still pending (or refused) is not what the page shows.
  connect(this, &QWebEnginePage::loadingChanged, this, [this](const QWebEngineLoadingInfo& info) {
    if (info.status() == QWebEngineLoadingInfo::LoadSucceededStatus && !SameOrigin(info.url(), origin_)) {
      setUrl(origin_);
    }
  });
}

bool Page::SameOrigin(const QUrl& a, const QUrl& b) {
  return a.scheme() == b.scheme() && a.host() == b.host() && a.port() == b.port() && a.userInfo().isEmpty() &&
         b.userInfo().isEmpty();
}

bool Page::acceptNavigationRequest(const QUrl& url, NavigationType, bool) {
  // The page never leaves its origin. A script's navigation arrives as a
  // followed link, without saying whether the user asked for it, so none is
  // handed to the browser: the page's outside links open new windows.
  return SameOrigin(url, origin_);
}

QWebEnginePage* Page::createWindow(WebWindowType) { return nullptr; }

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
