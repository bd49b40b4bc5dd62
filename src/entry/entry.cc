#include "entry/entry.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <map>
#include <cstdlib>
#include <cstring>
#include <iostream>

#include "base/build_settings.h"
#include "base/files.h"
#include "engine/engine.h"
#include "engine/rotating.h"
#include "net/curl_transport.h"
#include "net/http.h"
#include "secret/store.h"
#include "selftest/selftest.h"

namespace zelvo::entry {

namespace {

// The platform this build runs on, for DataDir.
constexpr std::string_view kPlatform = "linux";

std::string envOrEmpty(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

}  // namespace

namespace {

// Whether a stream socket at `path` (a leading '@' names an abstract one)
// accepts a connection.
bool socketAnswers(const std::string& path) {
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof sa.sun_path) return false;
  std::memcpy(sa.sun_path, path.data(), path.size());
  socklen_t len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size());
  if (path[0] == '@') {
    sa.sun_path[0] = '\0';
  } else {
    len += 1;
  }
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&sa), len) == 0;
  ::close(fd);
  return ok;
}

// The X display ":N" or "unix:N" (with an optional ".screen") on this
// computer: its socket, in the abstract namespace or under /tmp/.X11-unix.
bool xDisplayAnswers(std::string_view display) {
  if (display.starts_with("unix:")) display.remove_prefix(5);
  if (!display.starts_with(":")) return true;  // a display over TCP: not ours to probe
  std::string n(display.substr(1, display.find('.') == std::string_view::npos ? std::string_view::npos
                                                                              : display.find('.') - 1));
  return socketAnswers("@/tmp/.X11-unix/X" + n) || socketAnswers("/tmp/.X11-unix/X" + n);
}

}  // namespace

Err platformProblem() {
  std::string wayland = envOrEmpty("WAYLAND_DISPLAY");
  std::string x = envOrEmpty("DISPLAY");
  if (wayland.empty() && x.empty()) {
    return Err::New("geen beeldscherm ($DISPLAY en $WAYLAND_DISPLAY zijn niet ingesteld)");
  }
  bool screen = false;
  if (!wayland.empty()) {
    std::string path = wayland.front() == '/' ? wayland : fs::Join(envOrEmpty("XDG_RUNTIME_DIR"), wayland);
    screen = socketAnswers(path);
  }
  if (!screen && !x.empty()) screen = xDisplayAnswers(x);
  if (!screen) return Err::New("het beeldscherm " + (x.empty() ? wayland : x) + " antwoordt niet");

  // The Secret Service is reached over the session bus.
  std::string bus = envOrEmpty("DBUS_SESSION_BUS_ADDRESS");
  if (bus.empty()) {
    std::string runtime = envOrEmpty("XDG_RUNTIME_DIR");
    if (!runtime.empty() && socketAnswers(fs::Join(runtime, "bus"))) return Err();
    return Err::New("geen sessiebus ($DBUS_SESSION_BUS_ADDRESS is niet ingesteld)");
  }
  // "unix:path=/run/user/1000/bus" or "unix:abstract=/tmp/dbus-x,guid=...";
  // other transports are not probed.
  for (std::string_view key : {"unix:path=", "unix:abstract="}) {
    if (!bus.starts_with(key)) continue;
    std::string rest = bus.substr(key.size());
    rest = rest.substr(0, rest.find(','));
    if (key == "unix:abstract=") rest = "@" + rest;
    if (!socketAnswers(rest)) return Err::New("de sessiebus antwoordt niet");
  }
  return Err();
}

Inspected inspect(const std::vector<std::string>& args, const Program& prog, std::ostream& out) {
  if (args.size() != 1) return {};
  if (args[0] == "--version") {
    out << build::kProductName << ' ' << build::kVersion << '\n';
    out.flush();
    return {0, true};
  }
  if (args[0] == "--selftest") {
    const std::string version(build::kVersion);
    auto checks = selftest::Run(Background(), version, prog.Dist, secret::NewOS, prog.PlatformProblem);
    return {selftest::Report(out, version, checks) ? 0 : 1, true};
  }
  return {};
}

Result<std::string> DataDir(std::string_view platform) {
  std::string base;
  if (platform == "windows") {
    base = envOrEmpty("LOCALAPPDATA");
    if (base.empty()) return Fail(Err::New("%LocalAppData% is niet ingesteld"));
  } else if (platform == "darwin") {
    std::string home = envOrEmpty("HOME");
    if (home.empty()) return Fail(Err::New("$HOME is niet ingesteld"));
    base = fs::Join(home, "Library/Application Support");
  } else {
    base = envOrEmpty("XDG_CONFIG_HOME");
    if (base.empty()) {
      std::string home = envOrEmpty("HOME");
      if (home.empty()) return Fail(Err::New("$XDG_CONFIG_HOME en $HOME zijn allebei niet ingesteld"));
      base = fs::Join(home, ".config");
    } else if (base.front() != '/') {
      return Fail(Err::New("het pad in $XDG_CONFIG_HOME is niet absoluut"));
    }
  }
  return fs::Join(base, build::kProductName);
}

OpenedLog openLog(const std::string& dataDir) {
  auto fl = engine::NewFileLogger(dataDir);
  if (!fl) return {std::nullopt, [] {}};
  return {fl->logger, [close = fl->close] { Ignore(close(), "the log is the place errors would go"); }};
}

namespace {

// Microsoft's hosts the engine talks to: sign-in, Graph and SharePoint.
bool microsoftOrigin(std::string_view o) {
  if (o == "https://login.microsoftonline.com" || o == "https://graph.microsoft.com") return true;
  constexpr std::string_view kSharePoint = ".sharepoint.com";
  if (!o.starts_with("https://") || !o.ends_with(kSharePoint)) return false;
  std::string_view name = o.substr(8, o.size() - 8 - kSharePoint.size());
  return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
  });
}

bool loopbackOrigin(std::string_view o) {
  constexpr std::string_view kLoopback = "http://127.0.0.1:";
  if (!o.starts_with(kLoopback) || o.size() == kLoopback.size() || o.size() > kLoopback.size() + 5) return false;
  return std::all_of(o.begin() + kLoopback.size(), o.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

Result<std::map<std::string, std::string>> StandinRoutes(std::string_view text) {
  std::map<std::string, std::string> routes;
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find(' ', at);
    if (end == std::string_view::npos) end = text.size();
    std::string_view pair = text.substr(at, end - at);
    at = end + 1;
    if (pair.empty()) continue;
    size_t eq = pair.find('=');
    if (eq == std::string_view::npos || !microsoftOrigin(pair.substr(0, eq)) || !loopbackOrigin(pair.substr(eq + 1))) {
      return Fail(Err::New("$ZELVO_DEV_STANDINS: \"" + std::string(pair) +
                           "\" is geen Microsoft-adres=http://127.0.0.1:POORT"));
    }
    routes[std::string(pair.substr(0, eq))] = std::string(pair.substr(eq + 1));
  }
  return routes;
}

Result<std::shared_ptr<core::Core>> buildCore(const std::string& dataDir, const Deps& deps,
                                              const std::optional<log::Logger>& logger) {
  engine::Options o;
  o.Version = std::string(build::kVersion);
  o.DataDir = dataDir;
  o.DefaultServerURL = std::string(build::kDefaultServerURL);
  auto store = secret::NewOS();
  if (store) o.Secrets = *store;  // without one the engine refuses with "secret_store"
  o.OpenBrowser = deps.OpenBrowser;
  o.Clipboard = deps.Clipboard;
  o.Logger = logger;
  // A development build may talk to a development service (plain HTTP on
  // loopback, development sign-in); a release build never does.
  o.AllowDev = build::kDev;
  // The in-program tests of a development build reach stand-ins of
  // Microsoft's hosts on loopback; a release build never looks.
  if (build::kDev) {
    std::string standins = envOrEmpty("ZELVO_DEV_STANDINS");
    if (!standins.empty()) {
      auto routes = StandinRoutes(standins);
      if (!routes) return Fail(routes.error());
      o.HTTP = net::Redirect(net::NewCurlTransport(), std::move(*routes));
    }
  }
  auto e = engine::NewWithHooks(engine::Hooks{}, std::move(o));
  if (!e) return Fail(e.error());
  return std::shared_ptr<core::Core>(*e);
}

std::string exePath() {
  char buf[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n > 0) return std::string(buf, static_cast<size_t>(n));
  return {};  // a lookup failure leaves the path empty
}

Err run(const std::vector<std::string>& args, const Program& prog) {
  if (!prog.Dist) return Err::New("frontend: niet gebouwd (deze build bevat geen pagina)");
  auto tree = prog.Dist();
  if (!tree) return tree.error();
  if (!prog.Host) return Err::New("het venster is in deze build niet beschikbaar");
  auto dir = DataDir(kPlatform);
  if (!dir) return Wrap("gegevensmap niet gevonden", dir.error());
  OpenedLog lg = openLog(*dir);
  AppConfig cfg;
  cfg.Version = std::string(build::kVersion);
  cfg.Dev = build::kDev;
  cfg.Assets = std::move(*tree);
  cfg.Icon = prog.Icon;
  cfg.TrayIcon = prog.TrayIcon;
  cfg.TrayTemplate = prog.TrayTemplate;
  cfg.Args = args;
  cfg.DataDir = *dir;
  cfg.ExePath = exePath();
  cfg.Logger = lg.logger;
  cfg.Build = [d = *dir, logger = lg.logger](const Deps& deps) { return buildCore(d, deps, logger); };
  Err e = prog.Host(cfg);
  lg.close();  // after the host, so its shutdown records still reach the file
  return e;
}

int Main(int argc, char** argv, const Program& prog, std::ostream& out, std::ostream& err) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  Inspected in = inspect(args, prog, out);
  if (in.handled) return in.code;
  Err e = run(args, prog);
  if (!e) return 0;
  err << build::kProductName << ": " << e.Text() << '\n';
  return 1;
}

}  // namespace zelvo::entry
