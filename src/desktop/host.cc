#include "desktop/host.h"

#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QApplication>
#include <QClipboard>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFile>
#include <QIcon>
#include <QLibraryInfo>
#include <QLocale>
#include <QTranslator>
#include <QMenu>
#include <QMetaObject>
#include <QMimeData>
#include <QPixmap>
#include <QSocketNotifier>
#include <QSystemTrayIcon>
#include <QThread>
#include <QThreadPool>
#include <QTimer>
#include <QWebChannel>
#include <QWebEngineProfile>
#include <QWebEngineScript>
#include <QWebEngineScriptCollection>
#include <QWebEngineSettings>
#include <QWebEngineView>
#include <QWindow>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/build_settings.h"
#include "base/context.h"
#include "base/json.h"
#include "core/error.h"
#include "desktop/assets.h"
#include "desktop/autostart.h"
#include "desktop/filemanagers.h"
#include "desktop/notifications.h"
#include "desktop/instance.h"
#include "desktop/netwatch.h"
#include "desktop/webflags.h"
#include "desktop/window.h"
#include "secret/store.h"
#include "shell/controller.h"
#include "shell/host.h"
#include "shell/service.h"

namespace zelvo::desktop {

namespace {

constexpr int kWidth = 980, kHeight = 740, kMinWidth = 560, kMinHeight = 480;
constexpr auto kShutdownTimeout = std::chrono::seconds(10);

// Runs `fn` on the interface thread and waits for it; at once when already
// there.
template <class F>
void onGuiWait(QObject* ctx, F&& fn) {
  if (QThread::currentThread() == ctx->thread()) {
    fn();
  } else {
    QMetaObject::invokeMethod(ctx, std::forward<F>(fn), Qt::BlockingQueuedConnection);
  }
}
template <class F>
void onGui(QObject* ctx, F&& fn) {
  QMetaObject::invokeMethod(ctx, std::forward<F>(fn), Qt::QueuedConnection);
}

QIcon iconOf(std::string_view png) {
  QPixmap pm;
  if (!png.empty()) pm.loadFromData(reinterpret_cast<const uchar*>(png.data()), static_cast<uint>(png.size()), "PNG");
  return pm.isNull() ? QIcon() : QIcon(pm);
}

// The paths of a drop, when it is a drop of local files.
std::vector<std::string> droppedPaths(const QMimeData* md) {
  std::vector<std::string> out;
  if (!md || !md->hasUrls()) return out;
  for (const QUrl& u : md->urls()) {
    if (u.isLocalFile()) out.push_back(u.toLocalFile().toStdString());
  }
  return out;
}

// Takes file drops on the view before the page sees them.
class DropFilter : public QObject {
 public:
  DropFilter(std::function<void(std::vector<std::string>)> onDrop, QObject* parent)
      : QObject(parent), onDrop_(std::move(onDrop)) {}

 protected:
  bool eventFilter(QObject* obj, QEvent* ev) override {
    switch (ev->type()) {
      case QEvent::DragEnter:
      case QEvent::DragMove: {
        auto* de = static_cast<QDragMoveEvent*>(ev);
        if (droppedPaths(de->mimeData()).empty()) return QObject::eventFilter(obj, ev);
        de->acceptProposedAction();
        return true;
      }
      case QEvent::Drop: {
        auto* de = static_cast<QDropEvent*>(ev);
        auto paths = droppedPaths(de->mimeData());
        if (paths.empty()) return QObject::eventFilter(obj, ev);
        de->acceptProposedAction();
        onDrop_(std::move(paths));
        return true;
      }
      default:
        return QObject::eventFilter(obj, ev);
    }
  }

 private:
  std::function<void(std::vector<std::string>)> onDrop_;
};

// Qt's and the web engine's own messages are not the program's log.
void quietMessages(QtMsgType type, const QMessageLogContext&, const QString& msg) {
  if constexpr (build::kDev) {
    if (type != QtDebugMsg && type != QtInfoMsg) std::fprintf(stderr, "qt: %s\n", msg.toLocal8Bit().constData());
  }
  (void)type;
  (void)msg;
}

// The web engine's own process sandbox refuses to start as root.
void chromiumFlags() {
  if (::geteuid() != 0) return;
  std::string flags;
  if (const char* f = std::getenv("QTWEBENGINE_CHROMIUM_FLAGS")) flags = f;
  if (flags.find("--no-sandbox") == std::string::npos) {
    if (!flags.empty()) flags += ' ';
    flags += "--no-sandbox";
    ::setenv("QTWEBENGINE_CHROMIUM_FLAGS", flags.c_str(), 1);
  }
}

// Launch arguments as the file manager gives them ("file:" addresses for
// %U) become plain paths; everything else stays as it is.
std::vector<std::string> launchArgs(std::vector<std::string> args) {
  std::erase(args, std::string(kHiddenFlag));
  for (auto& a : args) {
    if (a.rfind("file://", 0) != 0) continue;
    QUrl u(QString::fromStdString(a));
    if (u.isLocalFile() && (u.host().isEmpty() || u.host() == "localhost")) a = u.toLocalFile().toStdString();
  }
  return args;
}

// The start at log-in asks for no window.
bool startHidden(const std::vector<std::string>& args) {
  return std::find(args.begin(), args.end(), std::string(kHiddenFlag)) != args.end();
}

// SIGTERM, SIGINT and SIGHUP end the program the ordinary way, so that the
// engine closes and the single-instance socket goes away.
int signalPipe[2] = {-1, -1};
void onSignal(int) {
  char c = 1;
  ssize_t n = ::write(signalPipe[0], &c, 1);
  (void)n;
}
std::unique_ptr<QSocketNotifier> catchSignals(std::function<void()> quit) {
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, signalPipe) != 0) return nullptr;
  struct sigaction sa{};
  sa.sa_handler = onSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) ::sigaction(sig, &sa, nullptr);
  auto n = std::make_unique<QSocketNotifier>(signalPipe[1], QSocketNotifier::Read);
  QObject::connect(n.get(), &QSocketNotifier::activated, [quit = std::move(quit)] {
    char buf[16];
    ssize_t r = ::read(signalPipe[1], buf, sizeof buf);
    (void)r;
    quit();
  });
  return n;
}

}  // namespace

// The host record: window, tray, controller, and the shell::Host
// operations the controller and the service call.
class Host final : public shell::Host {
 public:
  Host(const entry::AppConfig& cfg, HostHooks hooks) : cfg_(cfg), hooks_(std::move(hooks)) {}
  ~Host() override = default;

  Err Exec(QApplication& app);

  // --- shell::Host
  void Emit(const std::string& name, const std::string& dataJSON) override {
    // The notifier first: an event the page has seen has been looked at.
    if (notifier_) notifier_->Event(name, dataJSON);
    if (bridge_) bridge_->Send(name, dataJSON);
  }
  Err OpenURL(const std::string& url) override {
    bool ok = false;
    onGuiWait(app_, [&] { ok = OpenOutside(QUrl(QString::fromStdString(url))); });
    return ok ? Err() : Err::New("de browser opent niet");
  }
  Result<std::vector<std::string>> PickFiles() override {
    std::vector<std::string> paths;
    onGuiWait(app_, [&] {
      showWindowNow();
      paths = dialogs_->PickFiles();
    });
    return paths;
  }
  void Quit() override {
    quitting_ = true;
    onGui(app_, [] { QCoreApplication::quit(); });
  }
  void ShowWindow() override {
    onGui(app_, [this] { showWindowNow(); });
  }
  void Tray(const shell::TrayState& st) override {
    onGui(app_, [this, st] {
      if (!tray_) return;
      tray_->setToolTip(QString::fromStdString(st.Tooltip));
      pause_->setEnabled(st.CanPause);
      resume_->setEnabled(st.CanResume);
    });
  }

 private:
  void showWindowNow() {
    shownOnce_ = true;
    win_->show();
    if (win_->isMinimized()) win_->showNormal();
    win_->raise();
    win_->activateWindow();
  }
  // Work of its own for a window or tray callback, so that the callback
  // returns at once and never waits for the engine or a dialog.
  void task(std::function<void()> fn) { tasks_.start(std::move(fn)); }

  void onClose();
  void requestQuit();
  void setAutostartHooks(shell::Options& so);
  void startNotifier(std::shared_ptr<core::Core> core, const log::Logger& logger);
  void askQuit();
  Err clipboard(const std::string& text);
  void buildTray();
  // The steps of Exec, in its order.
  Result<std::unique_ptr<Instance>> acquireInstance(bool* handedOver);
  Result<std::unique_ptr<AssetServer>> startAssets();
  Result<QString> channelScript(const QUrl& origin);
  std::shared_ptr<core::Core> startController();
  void buildWindow(const QUrl& origin, const QString& channelScript, const Context& callCtx);
  void watchLaunches(Instance& inst);
  void shutdown(std::thread& starter, const CancelFunc& cancelCalls, AssetServer& assets);

  const entry::AppConfig& cfg_;
  HostHooks hooks_;
  QApplication* app_ = nullptr;
  std::unique_ptr<MainWindow> win_;
  QWebEngineView* view_ = nullptr;
  Bridge* bridge_ = nullptr;
  std::unique_ptr<QSystemTrayIcon> tray_;
  std::unique_ptr<QMenu> menu_;
  QAction* pause_ = nullptr;
  QAction* resume_ = nullptr;
  std::unique_ptr<Dialogs> dialogs_;
  std::unique_ptr<Notifier> notifier_;
  std::shared_ptr<shell::Controller> ctl_;
  std::unique_ptr<shell::Service> service_;
  std::atomic<bool> quitting_{false};
  bool asking_ = false;  // interface thread only
  bool shownOnce_ = false;  // interface thread only: the window has been on screen
  QThreadPool tasks_;
};

Err Host::clipboard(const std::string& text) {
  bool ok = false;
  onGuiWait(app_, [&] {
    QClipboard* cb = QGuiApplication::clipboard();
    const QString t = QString::fromStdString(text);
    cb->setText(t);
    ok = cb->text() == t;  // the clipboard gives no other sign of failure
  });
  if (ok) return Err();
  return core::MakeError(core::code::kInternal, "De link kon niet naar het klembord.", false);
}

void Host::setAutostartHooks(shell::Options& so) {
  const std::string home = ConfigHome();
  if (home.empty()) return;
  const std::string path = AutostartPath(home);
  const std::string exe = cfg_.ExePath.empty() ? std::string("zelvo-desktop") : cfg_.ExePath;
  so.Autostart = [path] { return AutostartOn(path); };
  so.SetAutostart = [path, exe](bool on) { return SetAutostart(path, on, exe); };
  const std::string data = DataHome();
  if (data.empty()) return;
  const FileManagerPaths fm = FileManagerPathsFor(data, home, cfg_.DataDir);
  so.FileManagers = [fm] { return FileManagersOn(fm); };
  so.SetFileManagers = [fm, exe](bool on) { return SetFileManagers(fm, on, exe); };
}

void Host::startNotifier(std::shared_ptr<core::Core> core, const log::Logger& logger) {
  NotifierOptions no;
  no.Core = std::move(core);
  no.Enabled = [this] { return ctl_->Settings().Notifications; };
  no.WindowActive = [this] { return win_->isVisible() && !win_->isMinimized() && win_->isActiveWindow(); };
  no.Open = [this](const std::string& boxID) {
    // A window never shown since a hidden start may not have run its page
    // yet, and an event before the page listens is lost: the page is then
    // loaded afresh with the box in its address.
    if (!win_->isVisible() && !shownOnce_) {
      QUrl u = view_->url().resolved(QUrl("/"));
      u.setQuery("open=" + QString::fromStdString(boxID));
      view_->setUrl(u);
    } else {
      Emit("shell:open", json::Encode(json::Ordered{{"boxId", boxID}}));
    }
    showWindowNow();
  };
  no.Logger = logger;
  notifier_ = std::make_unique<Notifier>(std::move(no));
  // Follows the window that has the focus. (Read when the application's
  // state changed, the window counted as inactive every time.)
  QObject::connect(app_, &QGuiApplication::focusWindowChanged, notifier_.get(), [this](QWindow* focus) {
    notifier_->SetWindowActive(focus != nullptr && focus == win_->windowHandle() && win_->isVisible());
  });
}

void Host::onClose() {
  // Without a tray, a hidden window could not be brought back: closing
  // then asks (uploads running) or quits, and never hides.
  if (!QSystemTrayIcon::isSystemTrayAvailable()) {
    task([this] {
      if (ctl_->QuitNeedsConfirm()) {
        onGui(app_, [this] { askQuit(); });
      } else {
        Quit();
      }
    });
    return;
  }
  task([this] {
    switch (ctl_->OnWindowClose()) {
      case shell::CloseAction::Quit:
        Quit();
        break;
      case shell::CloseAction::Hide:
        onGui(app_, [this] { win_->hide(); });
        break;
      case shell::CloseAction::HideAndHint:
        onGui(app_, [this] {
          win_->hide();
          dialogs_->Inform(kHintTitle, kHintText);
        });
        break;
      case shell::CloseAction::Ask:
        onGui(app_, [this] { askQuit(); });
        break;
    }
  });
}

void Host::requestQuit() {
  task([this] {
    if (ctl_->QuitNeedsConfirm()) {
      onGui(app_, [this] { askQuit(); });
    } else {
      Quit();
    }
  });
}

void Host::askQuit() {
  if (asking_) return;  // one question at a time
  asking_ = true;
  bool quit = dialogs_->AskQuit();
  asking_ = false;
  if (quit) Quit();
}

void Host::buildTray() {
  menu_ = std::make_unique<QMenu>();
  QAction* open = menu_->addAction("Openen");
  menu_->addSeparator();
  pause_ = menu_->addAction("Alles pauzeren");
  resume_ = menu_->addAction("Alles hervatten");
  menu_->addSeparator();
  QAction* quit = menu_->addAction("Afsluiten");
  pause_->setEnabled(false);
  resume_->setEnabled(false);
  QObject::connect(open, &QAction::triggered, [this] { showWindowNow(); });
  QObject::connect(pause_, &QAction::triggered, [this] { task([this] { ctl_->PauseAll(); }); });
  QObject::connect(resume_, &QAction::triggered, [this] { task([this] { ctl_->ResumeAll(); }); });
  QObject::connect(quit, &QAction::triggered, [this] { requestQuit(); });

  // Trays here colour nothing themselves, so the coloured icon is used
  // when there is one; the template image only stands in for it.
  QIcon icon = iconOf(cfg_.TrayIcon);
  if (icon.isNull()) icon = iconOf(cfg_.TrayTemplate);
  tray_ = std::make_unique<QSystemTrayIcon>(icon);
  tray_->setToolTip("Zelvo");
  tray_->setContextMenu(menu_.get());
  QObject::connect(tray_.get(), &QSystemTrayIcon::activated, [this](QSystemTrayIcon::ActivationReason r) {
    if (r == QSystemTrayIcon::Trigger || r == QSystemTrayIcon::DoubleClick) showWindowNow();
  });
  tray_->show();
}

// One running instance: a later start hands its arguments over, sets
// `handedOver` and gets no instance.
Result<std::unique_ptr<Instance>> Host::acquireInstance(bool* handedOver) {
  auto folder = RuntimeFolder();
  if (!folder) return Fail(folder.error());
  const std::string id = cfg_.InstanceID.empty() ? std::string(build::kAppID) : cfg_.InstanceID;
  QStringList argv{QString::fromStdString(cfg_.ExePath.empty() ? std::string("zelvo-desktop") : cfg_.ExePath)};
  for (const auto& a : cfg_.Args) argv << QString::fromStdString(a);
  return Instance::Acquire(*folder, id, argv, handedOver);
}

// The page's files from one origin.
Result<std::unique_ptr<AssetServer>> Host::startAssets() { return AssetServer::Start(cfg_.Assets, {}); }

// The program's end of the bridge: the channel's script from the Qt in use
// and ours, run in a script world apart from the page's (see channel.js).
Result<QString> Host::channelScript(const QUrl& origin) {
  QFile qwc(":/qtwebchannel/qwebchannel.js");
  if (!qwc.open(QIODevice::ReadOnly)) return Fail(Err::New("qwebchannel.js ontbreekt in deze Qt"));
  QFile ours(":/zelvo/channel.js");
  if (!ours.open(QIODevice::ReadOnly)) return Fail(Err::New("channel.js ontbreekt in dit programma"));
  return "const ZELVO_ORIGIN = " + QString::fromStdString(json::Encode(json::Ordered(origin.toString().toStdString()))) +
         ";\n" + QString::fromUtf8(qwc.readAll()) + "\n" + QString::fromUtf8(ours.readAll());
}

// The engine, with the host's browser and clipboard, and the controller and
// service over it. A failed build leaves no engine; the controller reports
// the failure.
std::shared_ptr<core::Core> Host::startController() {
  entry::Deps deps;
  deps.OpenBrowser = [this](const std::string& url) { return OpenURL(url); };
  deps.Clipboard = [this](const std::string& text) { return clipboard(text); };
  std::shared_ptr<core::Core> core;
  Err buildErr;
  if (cfg_.Build) {
    auto built = cfg_.Build(deps);
    if (built) {
      core = *built;
    } else {
      buildErr = built.error();
    }
  }

  shell::Options so;
  so.Core = core;
  so.Host = std::shared_ptr<shell::Host>(this, [](shell::Host*) {});  // the host outlives the controller
  so.Version = cfg_.Version;
  so.Platform = "linux";
  so.DataDir = cfg_.DataDir;
  so.Dev = cfg_.Dev;
  so.BuildErr = buildErr;
  so.Logger = cfg_.Logger;
  setAutostartHooks(so);
  ctl_ = shell::NewController(std::move(so));
  service_ = std::make_unique<shell::Service>(ctl_);
  return core;
}

// The window with the page from `origin`, and the channel whose calls get
// `callCtx`, reached through `channelScript`.
void Host::buildWindow(const QUrl& origin, const QString& channelScript, const Context& callCtx) {
  win_ = std::make_unique<MainWindow>([this] { return quitting_.load(); }, [this] { onClose(); });
  win_->setWindowTitle("Zelvo");
  win_->setWindowIcon(iconOf(cfg_.Icon));
  win_->setMinimumSize(kMinWidth, kMinHeight);
  win_->resize(kWidth, kHeight);
  dialogs_ = hooks_.MakeDialogs ? hooks_.MakeDialogs(win_.get()) : std::make_unique<QtDialogs>(win_.get(), true);

  view_ = new QWebEngineView(win_.get());
  auto* page = new Page(origin, view_);
  page->settings()->setAttribute(QWebEngineSettings::LocalContentCanAccessRemoteUrls, false);
  page->settings()->setAttribute(QWebEngineSettings::LocalContentCanAccessFileUrls, false);
  page->settings()->setAttribute(QWebEngineSettings::JavascriptCanOpenWindows, false);
  page->settings()->setAttribute(QWebEngineSettings::JavascriptCanAccessClipboard, false);
  view_->setPage(page);
  if (!cfg_.Dev) view_->setContextMenuPolicy(Qt::NoContextMenu);
  win_->setCentralWidget(view_);

  auto* channel = new QWebChannel(page);
  bridge_ = new Bridge(
      [this, callCtx](const std::string& m, const std::string& a) { return service_->Call(m, a, callCtx); }, channel);
  channel->registerObject("zelvo", bridge_);
  // The transport exists only in the script world of our end of the
  // bridge: the page's scripts reach the program through that end alone,
  // and what they pile up waits in the page's process.
  QWebEngineScript script;
  script.setName("zelvo-channel");
  script.setWorldId(QWebEngineScript::ApplicationWorld);
  script.setInjectionPoint(QWebEngineScript::DocumentCreation);
  script.setRunsOnSubFrames(false);
  script.setSourceCode(channelScript);
  page->scripts().insert(script);
  page->setWebChannel(channel, QWebEngineScript::ApplicationWorld);

  // Drops are taken from the view's inner widget, which exists only once a
  // page has loaded.
  QObject::connect(view_, &QWebEngineView::loadFinished, view_, [this, filtered = false](bool) mutable {
    if (filtered || !view_->focusProxy()) return;
    filtered = true;
    view_->focusProxy()->installEventFilter(new DropFilter(
        [this](std::vector<std::string> paths) { ctl_->HandleDrop(paths); }, view_));
  });
}

// Launches handed over by later starts.
void Host::watchLaunches(Instance& inst) {
  inst.OnLaunch([this](std::vector<std::string> args) {
    // A start at log-in while the program already runs changes nothing.
    const bool hidden = startHidden(args);
    args = launchArgs(std::move(args));
    if (hidden && args.empty()) return;
    task([this, args = std::move(args)] { ctl_->HandleLaunch(args); });
  });
}

// Shutdown: no more close interception; nobody answers a keyring prompt
// any more, so calls waiting on one end now; the controller stops within
// 10 seconds; then the calls and tasks still running end.
void Host::shutdown(std::thread& starter, const CancelFunc& cancelCalls, AssetServer& assets) {
  quitting_ = true;
  secret::StopWaiting();
  if (starter.joinable()) starter.join();
  notifier_->Stop();
  auto [sctx, cancelShutdown] = WithTimeout(Background(), kShutdownTimeout);
  ctl_->Shutdown(sctx);
  cancelShutdown();
  cancelCalls();
  bridge_->Finish();
  while (!tasks_.waitForDone(20)) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
  tray_->hide();
  win_.reset();
  assets.Stop();
}

Err Host::Exec(QApplication& app) {
  app_ = &app;
  const log::Logger logger = cfg_.Logger ? *cfg_.Logger : log::Logger::Discard();

  bool handedOver = false;
  auto inst = acquireInstance(&handedOver);
  if (!inst) return inst.error();
  if (handedOver) return Err();

  auto assets = startAssets();
  if (!assets) return assets.error();
  const QUrl origin(QString::fromStdString((*assets)->Origin()));
  auto script = channelScript(origin);
  if (!script) return script.error();

  std::shared_ptr<core::Core> core = startController();

  // The machine's network and sleep, told to the engine as they happen.
  NetWatch netwatch(QDBusConnection::systemBus(),
                    {.NetworkBack = [core] { if (core) core->NetworkChanged(); },
                     .PrepareForSleep = [core](bool sleeping) { if (core) core->PrepareForSleep(sleeping); }},
                    logger);

  // Bridge calls get a context of their own that the shutdown ends.
  auto [callCtx, cancelCalls] = WithCancel(Background());

  buildWindow(origin, *script, callCtx);
  buildTray();
  startNotifier(core, logger);
  watchLaunches(**inst);

  // Start-up: the controller starts (it holds launches until then), then
  // the program's own arguments are handled.
  std::thread starter;
  QTimer::singleShot(0, &app, [this, &starter] {
    starter = std::thread([this] {
      ctl_->Start();
      if (auto args = launchArgs(cfg_.Args); !args.empty()) ctl_->HandleLaunch(args);
    });
  });

  auto sigQuit = catchSignals([this] { Quit(); });

  view_->setUrl(origin.resolved(QUrl("/")));
  // Started at log-in: into the tray, when there is one to come back from.
  if (!startHidden(cfg_.Args) || !QSystemTrayIcon::isSystemTrayAvailable()) {
    shownOnce_ = true;
    win_->show();
  }
  logger.Info("venster open", {{"origin", origin.toString().toStdString()}});

  int rc = app.exec();

  shutdown(starter, cancelCalls, **assets);
  logger.Info("venster dicht");
  if (rc != 0) return Err::New("het venster eindigde met status " + std::to_string(rc));
  return Err();
}

Err Run(const entry::AppConfig& cfg) { return RunWithHooks(cfg, {}); }

Err RunWithHooks(const entry::AppConfig& cfg, HostHooks hooks) {
  chromiumFlags();
  // The DevTools port is for development builds (and their tests) only, and
  // only through QTWEBENGINE_REMOTE_DEBUGGING: the engine's own switches
  // would open one in any build.
  if (!cfg.Dev) ::unsetenv("QTWEBENGINE_REMOTE_DEBUGGING");
  if (const char* f = std::getenv("QTWEBENGINE_CHROMIUM_FLAGS")) {
    ::setenv("QTWEBENGINE_CHROMIUM_FLAGS", WithoutRemoteDebugging(f).c_str(), 1);
  }
  qInstallMessageHandler(quietMessages);

  // The page is Dutch whatever the session's locale: the web engine takes
  // its language (the date field's order, Intl, navigator.language) from
  // Qt's default locale when it starts, so that is set before anything
  // web starts.
  QLocale::setDefault(QLocale(QLocale::Dutch, QLocale::Netherlands));
  QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
  // Qt sees only the program's name: the launch arguments are not Qt's
  // options, and reach the host through the configuration.
  static int argc = 1;
  static char name[] = "zelvo-desktop";
  static char* argv[] = {name, nullptr};
  QApplication app(argc, argv);
  QApplication::setApplicationName("Zelvo");
  QApplication::setApplicationDisplayName("Zelvo");
  QApplication::setApplicationVersion(QString::fromStdString(cfg.Version));
  QApplication::setDesktopFileName("zelvo-desktop");
  QApplication::setQuitOnLastWindowClosed(false);
  QApplication::setWindowIcon(iconOf(cfg.Icon));
  // The program speaks Dutch, Qt's own dialogs included (the file
  // chooser's buttons and labels).
  QTranslator qtDutch;
  if (qtDutch.load(QLocale(QLocale::Dutch), "qtbase", "_", QLibraryInfo::path(QLibraryInfo::TranslationsPath))) {
    QApplication::installTranslator(&qtDutch);
  }

  Host host(cfg, std::move(hooks));
  return host.Exec(app);
}

}  // namespace zelvo::desktop
