// The Qt objects of the window: the channel object the page calls, the
// page with its navigation lock, and the main window with its closing hook.
#pragma once

#include <QMainWindow>
#include <QObject>
#include <QString>
#include <QThreadPool>
#include <QUrl>
#include <QWebEnginePage>
#include <atomic>
#include <functional>
#include <string>

namespace zelvo::desktop {

// The object "zelvo" on the web channel. A call runs on a worker thread
// (a call may block for minutes, a sign-in say); its answer comes back as
// the signal reply on the interface thread. The calls not yet answered may
// hold at most `maxPendingBytes` of method names and arguments, and be at
// most kMaxPendingCalls (empty calls cost no bytes but still hold a task);
// a call past either is answered at once with the error "busy".
class Bridge : public QObject {
  Q_OBJECT
 public:
  using CallFn = std::function<std::string(const std::string& method, const std::string& argsJSON)>;
  static constexpr size_t kMaxPendingBytes = 64 << 20;  // eight calls of the largest arguments
  static constexpr size_t kMaxPendingCalls = 1024;
  Bridge(CallFn fn, QObject* parent, size_t maxPendingBytes = kMaxPendingBytes);

  Q_INVOKABLE void call(int id, const QString& method, const QString& argsJSON);

  // Sends an event to the page; safe from any thread.
  void Send(const std::string& name, const std::string& dataJSON);
  // Refuses new calls and waits for the running ones, handling the
  // interface thread's events meanwhile (a call may wait for a dialog).
  void Finish();

 signals:
  void reply(int id, const QString& json);
  void event(const QString& name, const QString& json);

 private:
  CallFn fn_;
  const size_t maxPending_;
  std::atomic<size_t> pending_{0};  // bytes of the calls accepted and not yet answered
  std::atomic<size_t> calls_{0};    // the calls accepted and not yet answered
  QThreadPool pool_;
  std::atomic<bool> finished_{false};
};

// The page: shows only its own origin. The bridge's end (channel.js) opens
// only there, and nothing else belongs in the program's window: a window
// the user asks for goes to the system browser, every other navigation is
// refused, and a main frame that leaves the origin anyway is taken back to
// it.
class Page : public QWebEnginePage {
 public:
  Page(QUrl origin, QObject* parent);

  static bool SameOrigin(const QUrl& a, const QUrl& b);

 protected:
  bool acceptNavigationRequest(const QUrl& url, NavigationType type, bool isMainFrame) override;
  QWebEnginePage* createWindow(WebWindowType type) override;

 private:
  QUrl origin_;
};

// The main window; its closing is handed to `onClose` unless quitting.
class MainWindow : public QMainWindow {
 public:
  MainWindow(std::function<bool()> quitting, std::function<void()> onClose)
      : quitting_(std::move(quitting)), onClose_(std::move(onClose)) {}

 protected:
  void closeEvent(QCloseEvent* e) override;

 private:
  std::function<bool()> quitting_;
  std::function<void()> onClose_;
};

// Opens a web address in the system's browser; only http, https and
// mailto addresses are handed on.
bool OpenOutside(const QUrl& url);

}  // namespace zelvo::desktop
