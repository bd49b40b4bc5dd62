// The shell's own settings ("shell.json" in the data directory) and the
// tray state that follows the upload totals.
//
// LoadSettings and TrayFor touch no shared state. SaveSettings may be
// called from several threads at once: each writes its own temporary file
// and the last rename wins.
#pragma once

#include <string>
#include <string_view>

#include "base/errors.h"
#include "base/json.h"
#include "core/records.h"

namespace zelvo::shell {

struct Settings {
  bool ExplorerMenu = true;    // "explorerMenu": the file manager's menu offers the program
  bool CloseToTray = true;     // "closeToTray": closing hides the window while uploads run
  bool TrayHintShown = false;  // "trayHintShown": the one-time tray hint was shown
  bool Notifications = true;   // "notifications": desktop notifications while the window is hidden or not active

  friend bool operator==(const Settings&, const Settings&) = default;
};

// What the tray icon and its menu show.
struct TrayState {
  std::string Tooltip;
  bool CanPause = false;   // "Alles pauzeren" enabled
  bool CanResume = false;  // "Alles hervatten" enabled

  friend bool operator==(const TrayState&, const TrayState&) = default;
};

inline constexpr std::string_view kSettingsFile = "shell.json";

extern const Err ErrNoDataDir;  // "shell: geen gegevensmap"

// The settings in `dataDir`; the defaults when the file is missing,
// unreadable, too large, malformed or of another version.
Settings LoadSettings(const std::string& dataDir);

// Writes the settings atomically (a 0600 temporary file
// "shell.json.<random>.tmp" renamed over the old one), creating `dataDir`
// (0700) when needed. On failure the old file stays whole and no
// temporary file is left behind.
Err SaveSettings(const std::string& dataDir, const Settings& s);

// The exact bytes of the file: {"v":1,"explorerMenu":..,"closeToTray":..,
// "trayHintShown":..,"notifications":..} and a line feed.
std::string EncodeSettings(const Settings& s);

// The page's form: {"explorerMenu","closeToTray","trayHintShown","notifications"}.
json::Ordered ToJSON(const Settings& s);

// The tray's tooltip and menu state for the totals.
TrayState TrayFor(const core::Totals& t);

}  // namespace zelvo::shell
