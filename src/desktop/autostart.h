// Start at log-in: the desktop's autostart entry for the program
// ($XDG_CONFIG_HOME/autostart/zelvo-desktop.desktop), which starts it
// hidden in the tray so that queued uploads go on after a log-in. The file
// itself is the setting: its state is read from it every time, so a file
// removed by hand (or turned off by the desktop's own tools) is seen.
//
// No state of its own; safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include "base/errors.h"

namespace zelvo::desktop {

// The argument of the autostart entry's command.
inline constexpr std::string_view kHiddenFlag = "--hidden";

// The entry's path under `configHome` ($XDG_CONFIG_HOME, else ~/.config).
std::string AutostartPath(const std::string& configHome);
// The user's configuration folder as the desktop finds it; empty when
// neither $XDG_CONFIG_HOME nor $HOME is set.
std::string ConfigHome();

// Whether the entry is there and not hidden (a desktop turns an autostart
// entry off with Hidden=true rather than removing it).
bool AutostartOn(const std::string& path);

// Writes the entry with `exe` as its program, or removes it; removing an
// entry that is not there is no error.
Err SetAutostart(const std::string& path, bool on, const std::string& exe);

// The entry's text for the program at `exe`.
std::string AutostartEntry(const std::string& exe);

// `arg` as one argument of a desktop entry's Exec line, quoted where
// needed and escaped for the entry's string value.
std::string ExecArg(std::string_view arg);

}  // namespace zelvo::desktop
