#include "entry/entry.h"

#include <unistd.h>

#include <climits>
#include <cstdlib>

#include "base/build_settings.h"
#include "base/files.h"
#include "engine/engine.h"
#include "engine/rotating.h"
#include "secret/store.h"

namespace zelvo::entry {

namespace {

// The platform this build runs on, for DataDir.
constexpr std::string_view kPlatform = "linux";

std::string envOrEmpty(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

}  // namespace

Inspected inspect(const std::vector<std::string>& args, std::ostream& out) {
  if (args.size() != 1) return {};
  if (args[0] == "--version") {
    out << build::kProductName << ' ' << build::kVersion << '\n';
    out.flush();
    return {0, true};
  }
  // "--selftest" is answered here once the self-test exists.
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

Err run(const std::vector<std::string>& args, const HostRun& host) {
  // The page's file tree joins AppConfig with the front end.
  auto dir = DataDir(kPlatform);
  if (!dir) return Wrap("gegevensmap niet gevonden", dir.error());
  OpenedLog lg = openLog(*dir);
  AppConfig cfg;
  cfg.Version = std::string(build::kVersion);
  cfg.Dev = build::kDev;
  cfg.Args = args;
  cfg.DataDir = *dir;
  cfg.ExePath = exePath();
  cfg.Logger = lg.logger;
  cfg.Build = [d = *dir, logger = lg.logger](const Deps& deps) { return buildCore(d, deps, logger); };
  Err e = host(cfg);
  lg.close();  // after the host, so its shutdown records still reach the file
  return e;
}

int Main(int argc, char** argv, const HostRun& host, std::ostream& out, std::ostream& err) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  Inspected in = inspect(args, out);
  if (in.handled) return in.code;
  Err e = host ? run(args, host) : Err::New("het venster is in deze build nog niet beschikbaar");
  if (!e) return 0;
  err << build::kProductName << ": " << e.Text() << '\n';
  return 1;
}

}  // namespace zelvo::entry
