// The program entry: the switches that print and exit, the data directory,
// the log file, and the application configuration handed to the desktop
// host, which builds the engine through it.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors.h"
#include "base/filetree.h"
#include "base/log.h"
#include "core/core.h"

namespace zelvo::entry {

// What the host gives to Build.
struct Deps {
  std::function<Err(const std::string& url)> OpenBrowser;
  std::function<Err(const std::string& text)> Clipboard;
};

// The record handed to the desktop host.
struct AppConfig {
  std::string Version;
  bool Dev = false;
  FileTree Assets;           // the page's files
  std::string_view Icon;     // application icon, PNG 256 by 256
  std::string_view TrayIcon;  // coloured tray icon, PNG 64 by 64
  std::string_view TrayTemplate;  // monochrome tray icon, PNG 44 by 44
  std::vector<std::string> Args;  // without the program path
  std::string DataDir;
  std::string ExePath;
  std::string InstanceID;  // empty: the host's default
  std::optional<log::Logger> Logger;
  std::function<Result<std::shared_ptr<core::Core>>(const Deps&)> Build;
};

// The desktop host's Run.
using HostRun = std::function<Err(const AppConfig&)>;

// What the program is made of besides this entry: the desktop host, the
// page's files, and the platform check of the self-test. The program
// passes the real ones; tests pass their own.
struct Program {
  HostRun Host;
  std::function<Result<FileTree>()> Dist;     // absent: no page in this build
  std::function<Err()> PlatformProblem;       // absent: nothing to check
  std::string_view Icon, TrayIcon, TrayTemplate;
};

struct Inspected {
  int code = 0;
  bool handled = false;
};
// Acts only on exactly one argument: "--version" prints the product name
// and version, "--selftest" runs the self-test and prints its report;
// anything else goes on to the host.
Inspected inspect(const std::vector<std::string>& args, const Program& prog, std::ostream& out);

// What this platform needs to run the window: a display to show it on and
// a session bus (where the Secret Service lives). No error when both are
// there.
Err platformProblem();

// The user's data directory: the configuration folder (the local cache
// folder on "windows") joined with "Zelvo".
Result<std::string> DataDir(std::string_view platform);

// The file logger, or none and a close function that does nothing.
struct OpenedLog {
  std::optional<log::Logger> logger;
  std::function<void()> close;
};
OpenedLog openLog(const std::string& dataDir);

// The routes of $ZELVO_DEV_STANDINS (read by development builds only):
// "https://login.microsoftonline.com=http://127.0.0.1:PORT" pairs, split by
// spaces, that send Microsoft's sign-in, Graph and SharePoint hosts to
// loopback stand-ins. Anything else is refused.
Result<std::map<std::string, std::string>> StandinRoutes(std::string_view text);

// Builds the engine with the product's settings and the host's functions.
Result<std::shared_ptr<core::Core>> buildCore(const std::string& dataDir, const Deps& deps,
                                              const std::optional<log::Logger>& logger);

// The path of the running executable.
std::string exePath();

// Runs the application: fills AppConfig and calls the host until it returns.
Err run(const std::vector<std::string>& args, const Program& prog);

// The whole program: inspect, then run; the exit status.
int Main(int argc, char** argv, const Program& prog, std::ostream& out, std::ostream& err);

}  // namespace zelvo::entry
