// The desktop host: the program's only contact with Qt. It runs the
// window with the page, the tray, the dialogs and the single-instance
// guard, builds the engine and the shell controller, and carries calls
// from the page to the bridge service (on worker threads) and the
// service's replies and events back (as signals of the channel object).
//
// The page reaches the program through the web channel's object "zelvo"
// with call(id, method, argsJSON), answered by the signal reply(id, json),
// and the signal event(name, json) for engine and shell events. The channel
// lives in a script world of its own (channel.js), which bounds what the
// page may have waiting and passes calls and answers on through events of
// the document; the page's scripts never see the channel itself.
#pragma once

#include <functional>
#include <memory>

#include "base/errors.h"
#include "desktop/dialogs.h"
#include "entry/entry.h"

class QWidget;

namespace zelvo::desktop {

// Seams for in-process tests; the program leaves them empty.
struct HostHooks {
  // Replaces the real dialogs (given the window to attach them to).
  std::function<std::unique_ptr<Dialogs>(QWidget* window)> MakeDialogs;
};

// Runs the application until it quits. Creates the Qt application itself.
Err Run(const entry::AppConfig& cfg);
Err RunWithHooks(const entry::AppConfig& cfg, HostHooks hooks);

}  // namespace zelvo::desktop
