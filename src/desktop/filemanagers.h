// "Verstuur met Zelvo" in the context menus of the file managers people use
// on this desktop: a script for Nautilus, a service menu for Dolphin, a
// custom action in Thunar's uca.xml and an action file for Nemo, all in the
// user's own folders. Each starts the program with the chosen files, which
// the running instance takes over as one offer.
//
// Like the autostart entry, the files themselves are the setting: the state
// is read from them every time. Turning it off removes only what was put
// there; in uca.xml only our own <action> element (found by its unique id),
// leaving every other byte of the file as it was. Folders the actions
// needed and that were not there are listed in a file of the program's own
// (the actions' folders cannot hold a record without the file managers
// seeing it); off removes those of them that are empty again, never a
// folder that was there before.
//
// No state of its own; safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/errors.h"

namespace zelvo::desktop {

// The label of the action in every file manager.
inline constexpr std::string_view kSendLabel = "Verstuur met Zelvo";
// Marks our element in uca.xml.
inline constexpr std::string_view kThunarId = "zelvo-desktop-verstuur";

struct FileManagerPaths {
  std::string Nautilus;  // $XDG_DATA_HOME/nautilus/scripts/Verstuur met Zelvo
  std::string Dolphin;   // $XDG_DATA_HOME/kio/servicemenus/zelvo-verstuur.desktop
  std::string Thunar;    // $XDG_CONFIG_HOME/Thunar/uca.xml (shared with the user's own actions)
  std::string Nemo;      // $XDG_DATA_HOME/nemo/actions/zelvo.nemo_action
  // The folders on the way to these that the setting made, one a line (in
  // the program's data folder; empty: none are recorded, so none removed).
  std::string Made;
};

FileManagerPaths FileManagerPathsFor(const std::string& dataHome, const std::string& configHome,
                                     const std::string& ownDir);
// The user's data folder as the desktop finds it ($XDG_DATA_HOME, else
// ~/.local/share); empty when neither it nor $HOME is set.
std::string DataHome();

// Whether every action is in place.
bool FileManagersOn(const FileManagerPaths& p);
// Installs the actions calling `exe` (the ones already there are rewritten),
// or removes them with the folders made for them that are empty again.
// Removing what is not there is no error. A uca.xml that cannot be read as
// an action list is left alone and is an error.
Err SetFileManagers(const FileManagerPaths& p, bool on, const std::string& exe);

// The files' texts for the program at `exe`.
std::string NautilusScript(const std::string& exe);
std::string DolphinMenu(const std::string& exe);
std::string NemoAction(const std::string& exe);
std::string ThunarAction(const std::string& exe);  // our <action> element, with its line feed
// uca.xml as Thunar writes it when it holds only our action.
std::string ThunarFileWith(const std::string& exe);

// uca.xml with our element added before the closing </actions> (after
// removing an older one of ours); nullopt when the text has no action list.
std::optional<std::string> ThunarAdd(std::string_view file, const std::string& exe);
// uca.xml without our element (the text unchanged when it has none).
std::string ThunarRemove(std::string_view file);

// `arg` as one word for a POSIX shell (and GLib's shell-like parser):
// single-quoted unless it is plain.
std::string ShellArg(std::string_view arg);

}  // namespace zelvo::desktop
