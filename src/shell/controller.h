// The shell controller: between the engine and the desktop host. It starts
// and stops the engine, carries every engine event to the page in order
// through a queue of its own, keeps the upload totals behind the tray, the
// shell settings and the notices the page has not taken yet, decides what
// closing the window means, and turns launches into offers.
//
// Thread contract:
// - Every public operation is safe from any thread, concurrently. Start
//   and Shutdown are each called once, by the host's start-up and shutdown
//   hooks; the other operations may come from the interface thread, bridge
//   worker threads and tasks of the host.
// - Engine events only append to the controller's queue; one pump thread
//   of the controller hands them to Host::Emit in the engine's order. Host
//   Emit and Tray run only on that thread (see host.h).
// - HandleLaunch, HandleURL and HandlePaths calls made before Start has
//   finished are held and run after it, in arrival order, on a task of the
//   controller; the host need not queue them itself.
// - No lock of the controller is held while it calls the engine or the
//   host. Calls that reach the engine block as long as the engine does.
// - From Start on, the pump thread holds a reference to the controller
//   until Shutdown lets it finish, so a host that started the controller
//   must shut it down. Once Shutdown has returned the host is not called
//   again, except for an Emit or Tray that was still running when
//   Shutdown's deadline passed: the pump waits for it to return (keeping
//   the controller alive) and then drops the rest of the queue.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/errors.h"
#include "base/log.h"
#include "base/sync.h"
#include "core/core.h"
#include "launch/batcher.h"
#include "shell/host.h"
#include "shell/settings.h"

namespace zelvo::shell {

// Given to NewController.
struct Options {
  std::shared_ptr<core::Core> Core;  // absent when building the engine failed
  std::shared_ptr<shell::Host> Host;
  std::string Version;   // "0.1.2"
  std::string Platform;  // "linux" here, which is also what empty means
  std::string DataDir;   // where "shell.json" lives
  bool Dev = false;      // development build
  // Adds or removes the file manager's menu entry; absent in this build,
  // which also hides the setting in the page.
  std::function<Err(bool enable)> Register;
  // Whether the program starts at log-in, as the desktop's autostart folder
  // says, and the change of it; absent where the desktop has no such
  // folder, which also hides the setting in the page.
  std::function<bool()> Autostart;
  std::function<Err(bool enable)> SetAutostart;
  // Whether "Verstuur met Zelvo" is in the file managers' menus, as their
  // action files say, and putting them there or taking them away.
  std::function<bool()> FileManagers;
  std::function<Err(bool enable)> SetFileManagers;
  Err BuildErr;  // why building the engine failed
  std::optional<log::Logger> Logger;  // absent: discard
  Duration BatchWindow{0};  // zero or less: 400 ms
};

// The answer of OnWindowClose.
enum class CloseAction : int {
  Quit = 0,         // quit now
  Hide = 1,         // hide the window, keep running
  HideAndHint = 2,  // hide and show the one-time tray hint
  Ask = 3,          // ask whether to quit while uploads run
};

class Controller;

// Builds the controller and loads the settings; starts nothing.
std::shared_ptr<Controller> NewController(Options opts);

class Controller : public std::enable_shared_from_this<Controller> {
 public:
  ~Controller();
  Controller(const Controller&) = delete;
  Controller& operator=(const Controller&) = delete;

  // Starts the pump, subscribes to the engine and starts it, computes the
  // first totals, then runs the launches that arrived early. Never fails:
  // a missing engine or a failed start makes the controller fatal.
  void Start();
  // Ends the subscription, closes the engine with `ctx`, delivers the
  // events still queued and stops the pump. Returns at once when Start
  // never ran.
  void Shutdown(const Context& ctx);

  core::Totals Totals() const;
  shell::Settings Settings() const;

  // What closing the window means now; records that the tray hint was shown.
  CloseAction OnWindowClose();
  // True while uploads are active or waiting.
  bool QuitNeedsConfirm() const;

  // The tray menu's commands; failures become error notices.
  void PauseAll();
  void ResumeAll();

  // A launch: the program's own arguments (without the program path) or a
  // second instance's.
  void HandleLaunch(const std::vector<std::string>& args);
  // A hand-off link opened with the program.
  void HandleURL(const std::string& link);
  // Files opened with the program by the operating system.
  void HandlePaths(const std::vector<std::string>& paths);
  // Files dropped on the window: sent to the page as "shell:drop".
  void HandleDrop(const std::vector<std::string>& paths);

  // --- For the bridge service.
  const Options& options() const { return opts_; }
  const log::Logger& logger() const { return log_; }
  // The fatal error, after waiting for Start to finish (or `ctx` to end,
  // which gives an "offline" error).
  std::optional<core::Error> fatalError(const Context& ctx = Background());
  // The notices held for the page; from the first call on, notices go to
  // the page at once as "zelvo:notice".
  std::vector<core::Notice> takeNotices();
  // Applies `change` to a copy of the settings, keeps it, then writes it;
  // gives the new settings and the write's error.
  std::pair<shell::Settings, Err> saveSettings(const std::function<void(shell::Settings&)>& change);
  // A notice for the page (held until takeNotices, at most 10).
  void notify(std::string_view level, std::string_view code, std::string_view message);

 private:
  friend std::shared_ptr<Controller> NewController(Options opts);
  explicit Controller(Options opts);

  // One item of the pump's queue: an engine event, a shell event ready to
  // send, or a request to refresh the tray from the current totals.
  struct outgoing {
    std::optional<core::Event> event;
    std::string name;
    std::string data;
    bool tray = false;
  };

  void enqueue(const core::Event& ev);
  void push(outgoing item);
  void pump();
  void setTotals(const core::Totals& t);  // on the pump thread
  void offerPaths(std::vector<std::string> paths);
  void whenStarted(std::function<void()> fn);
  void drainLaunches();
  void handleLaunchNow(const std::vector<std::string>& args);
  void handleURLNow(const std::string& link);
  void notifyError(const core::Error& e);
  void showWindow();

  const Options opts_;
  const log::Logger log_;
  Context ctx_;  // every engine call the controller makes on its own behalf
  CancelFunc stopCtx_;
  launch::Batcher batcher_;

  std::function<void()> unsub_;  // set by Start, used by Shutdown
  std::thread pump_;             // started by Start
  std::thread launches_;         // runs the launches that arrived before the start

  mutable Mutex mu_;
  std::condition_variable_any cond_;     // the pump's queue, `started_` and `pumpDone_`
  std::deque<outgoing> queue_ GUARDED_BY(mu_);  // oldest first
  bool startCalled_ GUARDED_BY(mu_) = false;
  bool started_ GUARDED_BY(mu_) = false;  // Start has finished
  bool closing_ GUARDED_BY(mu_) = false;  // the pump stops once the queue is empty
  bool pumpDone_ GUARDED_BY(mu_) = false;  // the pump has stopped
  bool abandoned_ GUARDED_BY(mu_) = false;  // Shutdown gave up waiting; send nothing more
  bool shutDown_ GUARDED_BY(mu_) = false;
  shell::Settings settings_ GUARDED_BY(mu_);
  core::Totals totals_ GUARDED_BY(mu_);
  bool totalsQueued_ GUARDED_BY(mu_) = false;  // an engine "totals" event arrived
  std::optional<core::Error> fatal_ GUARDED_BY(mu_);
  bool ready_ GUARDED_BY(mu_) = false;  // the page has taken its notices
  std::vector<core::Notice> pending_ GUARDED_BY(mu_);  // at most 10
  bool launchesLive_ GUARDED_BY(mu_) = false;  // early launches have all run
  std::vector<std::function<void()>> waiting_ GUARDED_BY(mu_);  // arrival order
};

}  // namespace zelvo::shell
