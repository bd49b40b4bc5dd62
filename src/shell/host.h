// The window's side of the shell: what the controller and the bridge
// service need of the desktop host, which implements it on the window
// toolkit. The shell never reaches the window any other way.
//
// Thread contract:
// - Emit and Tray are called only from the controller's pump thread, one
//   call at a time and in order, never concurrently with each other. They
//   should hand their work to the interface thread and return; a slow Emit
//   delays later events but loses none.
// - OpenURL, PickFiles, Quit and ShowWindow are called on the thread of
//   whoever called the controller or the service (bridge worker threads,
//   launch and tray tasks) or on a thread of the controller (the launch
//   batcher's timer, the task that runs launches which came before the
//   start), possibly several at once, and may block (PickFiles until the
//   chooser closes). None of them is ever called on the pump thread.
// - No lock of the shell is held during any of these calls, so each may
//   call back into the controller or the service.
#pragma once

#include <string>
#include <vector>

#include "base/errors.h"
#include "shell/settings.h"

namespace zelvo::shell {

class Host {
 public:
  virtual ~Host() = default;

  // Sends an event to the page: `name` such as "zelvo:job" or "shell:drop",
  // `dataJSON` its one value as compact JSON text.
  virtual void Emit(const std::string& name, const std::string& dataJSON) = 0;
  // Opens `url` in the system's default browser.
  virtual Err OpenURL(const std::string& url) = 0;
  // The multiple-file chooser; an empty list when the user cancels.
  virtual Result<std::vector<std::string>> PickFiles() = 0;
  // Quits the application now, without asking.
  virtual void Quit() = 0;
  // Shows, un-minimises and focuses the main window.
  virtual void ShowWindow() = 0;
  // Applies the tooltip and the enabling of the pause and resume items.
  virtual void Tray(const TrayState& state) = 0;
};

}  // namespace zelvo::shell
