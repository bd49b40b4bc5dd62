#include "desktop/filemanagers.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <set>
#include <vector>

#include "base/files.h"
#include "desktop/autostart.h"
#include "desktop/paths.h"

namespace zelvo::desktop {

namespace {

constexpr int64_t kMaxFile = 4 << 20;

std::string xmlText(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&apos;"; break;
      default: out += c;
    }
  }
  return out;
}

Err writeFile(const std::string& path, std::string_view text, mode_t mode) {
  const std::string dir = FolderOf(path);
  if (Err err = fs::MkdirAll(dir, 0700)) return err;
  const std::string name = path.substr(dir.size() + 1);
  if (Err err = fs::WriteFileAtomic(dir, "." + name + ".", name, text, "menu schrijven", "menu plaatsen")) return err;
  if (::chmod(path.c_str(), mode) != 0) return fs::PathErr("rechten zetten", path, errno);
  return Err();
}

bool regularFile(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Where our element starts and ends (its line feed included), if present.
std::optional<std::pair<size_t, size_t>> thunarSpan(std::string_view file) {
  const std::string id = "<unique-id>" + std::string(kThunarId) + "</unique-id>";
  size_t at = file.find(id);
  if (at == std::string_view::npos) return std::nullopt;
  size_t begin = file.rfind("<action>", at);
  size_t end = file.find("</action>", at);
  if (begin == std::string_view::npos || end == std::string_view::npos) return std::nullopt;
  end += std::string_view("</action>").size();
  if (end < file.size() && file[end] == '\n') ++end;
  return std::pair{begin, end};
}

// The folders from `dir` upwards that are not there, deepest first.
std::vector<std::string> fmMissingFolders(std::string dir) {
  std::vector<std::string> out;
  struct stat st {};
  while (dir.size() > 1 && dir.front() == '/' && ::lstat(dir.c_str(), &st) != 0 && errno == ENOENT) {
    out.push_back(dir);
    dir = FolderOf(dir);
  }
  return out;
}

// Every folder on the way to the actions' files: the only ones a record
// may name for removal, whatever else was written into it.
std::set<std::string> fmActionFolders(const FileManagerPaths& p) {
  std::set<std::string> out;
  for (const std::string* path : {&p.Nautilus, &p.Dolphin, &p.Thunar, &p.Nemo}) {
    for (std::string dir = FolderOf(*path); dir.size() > 1 && dir.front() == '/'; dir = FolderOf(dir)) {
      out.insert(dir);
    }
  }
  return out;
}

std::set<std::string> fmReadMade(const std::string& record) {
  std::set<std::string> out;
  auto text = fs::ReadRegularFile(record, kMaxFile);
  if (!text) return out;
  size_t at = 0;
  while (at < text->size()) {
    size_t end = text->find('\n', at);
    if (end == std::string::npos) end = text->size();
    if (end > at) out.insert(text->substr(at, end - at));
    at = end + 1;
  }
  return out;
}

// Adds the folders that installing is about to make to the record, before
// they are made, so that none is made unrecorded.
Err fmRecordMade(const FileManagerPaths& p) {
  if (p.Made.empty()) return Err();
  std::set<std::string> made = fmReadMade(p.Made);
  const size_t had = made.size();
  for (const std::string* path : {&p.Nautilus, &p.Dolphin, &p.Thunar, &p.Nemo}) {
    for (std::string& dir : fmMissingFolders(FolderOf(*path))) {
      if (dir.find('\n') == std::string::npos) made.insert(std::move(dir));
    }
  }
  if (made.size() == had) return Err();
  std::string text;
  for (const std::string& dir : made) text += dir + "\n";
  return writeFile(p.Made, text, 0600);
}

// Removes the recorded folders that are empty again, deepest first (a
// folder's path is longer than its parent's), and the record. rmdir
// refuses a folder that holds anything, so what the user put in one keeps
// it and the folders above it.
void fmRemoveMade(const FileManagerPaths& p) {
  if (p.Made.empty()) return;
  const std::set<std::string> made = fmReadMade(p.Made);
  (void)RemoveIfPresent(p.Made);
  const std::set<std::string> ours = fmActionFolders(p);
  std::vector<std::string> order;
  for (const std::string& dir : made) {
    if (ours.contains(dir)) order.push_back(dir);
  }
  std::ranges::sort(order, [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  for (const std::string& dir : order) (void)::rmdir(dir.c_str());
}

}  // namespace

std::string DataHome() { return XdgHome("XDG_DATA_HOME", ".local/share"); }

FileManagerPaths FileManagerPathsFor(const std::string& dataHome, const std::string& configHome,
                                     const std::string& ownDir) {
  return {
      .Nautilus = fs::Join(dataHome, "nautilus/scripts/" + std::string(kSendLabel)),
      .Dolphin = fs::Join(dataHome, "kio/servicemenus/zelvo-verstuur.desktop"),
      .Thunar = fs::Join(configHome, "Thunar/uca.xml"),
      .Nemo = fs::Join(dataHome, "nemo/actions/zelvo.nemo_action"),
      .Made = ownDir.empty() ? std::string() : fs::Join(ownDir, "filemanager-folders"),
  };
}

std::string ShellArg(std::string_view arg) {
  bool plain = !arg.empty();
  for (char c : arg) {
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '/' || c == '-' || c == '_' || c == '.' || c == '+' ||
          c == ',' || c == '=' || c == ':' || c == '@')) {
      plain = false;
    }
  }
  if (plain) return std::string(arg);
  std::string out = "'";
  for (char c : arg) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

std::string NautilusScript(const std::string& exe) {
  // Nautilus runs the script in the folder shown, with the chosen files as
  // arguments (names relative to it for local folders), so each one is
  // made absolute before the hand-over to the running instance.
  return "#!/bin/sh\n"
         "# Verstuur met Zelvo: de gekozen bestanden als een aanbod naar Zelvo.\n"
         "for f do\n"
         "  case $f in /*) ;; *) f=$PWD/$f ;; esac\n"
         "  set -- \"$@\" \"$f\"\n"
         "  shift\n"
         "done\n"
         "exec " + ShellArg(exe) + " \"$@\"\n";
}

std::string DolphinMenu(const std::string& exe) {
  return "[Desktop Entry]\n"
         "Type=Service\n"
         "MimeType=application/octet-stream;\n"
         "X-KDE-ServiceTypes=KonqPopupMenu/Plugin\n"
         "X-KDE-Priority=TopLevel\n"
         "Actions=verstuur;\n"
         "\n"
         "[Desktop Action verstuur]\n"
         "Name=" + std::string(kSendLabel) + "\n"
         "Icon=zelvo-desktop\n"
         "Exec=" + ExecArg(exe) + " %F\n";
}

std::string NemoAction(const std::string& exe) {
  return "[Nemo Action]\n"
         "Active=true\n"
         "Name=" + std::string(kSendLabel) + "\n"
         "Comment=De gekozen bestanden veilig delen met Zelvo\n"
         "Exec=" + ExecArg(exe) + " %F\n"
         "Icon-Name=zelvo-desktop\n"
         "Selection=NotNone\n"
         "Extensions=any;\n";
}

std::string ThunarAction(const std::string& exe) {
  return "<action>\n"
         "\t<icon>zelvo-desktop</icon>\n"
         "\t<name>" + std::string(kSendLabel) + "</name>\n"
         "\t<submenu></submenu>\n"
         "\t<unique-id>" + std::string(kThunarId) + "</unique-id>\n"
         "\t<command>" + xmlText(ShellArg(exe)) + " %F</command>\n"
         "\t<description>De gekozen bestanden veilig delen met Zelvo</description>\n"
         "\t<range>*</range>\n"
         "\t<patterns>*</patterns>\n"
         "\t<audio-files/>\n"
         "\t<image-files/>\n"
         "\t<other-files/>\n"
         "\t<text-files/>\n"
         "\t<video-files/>\n"
         "</action>\n";
}

std::string ThunarFileWith(const std::string& exe) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<actions>\n" + ThunarAction(exe) + "</actions>\n";
}

std::optional<std::string> ThunarAdd(std::string_view file, const std::string& exe) {
  std::string text = ThunarRemove(file);
  size_t close = text.rfind("</actions>");
  if (close == std::string::npos) return std::nullopt;
  text.insert(close, ThunarAction(exe));
  return text;
}

std::string ThunarRemove(std::string_view file) {
  std::string text(file);
  if (auto span = thunarSpan(text)) text.erase(span->first, span->second - span->first);
  return text;
}

bool FileManagersOn(const FileManagerPaths& p) {
  if (!regularFile(p.Nautilus) || !regularFile(p.Dolphin) || !regularFile(p.Nemo)) return false;
  auto uca = fs::ReadRegularFile(p.Thunar, kMaxFile);
  return uca && thunarSpan(*uca).has_value();
}

Err SetFileManagers(const FileManagerPaths& p, bool on, const std::string& exe) {
  auto uca = fs::ReadRegularFile(p.Thunar, kMaxFile);
  // The user's file keeps its permissions when it is rewritten.
  struct stat st {};
  const mode_t ucaMode = ::stat(p.Thunar.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0600;
  const bool ucaThere = uca.has_value() || ::access(p.Thunar.c_str(), F_OK) == 0;
  if (!on) {
    for (const std::string* path : {&p.Nautilus, &p.Dolphin, &p.Nemo}) {
      if (Err err = RemoveIfPresent(*path)) return err;
    }
    if (uca && thunarSpan(*uca)) {
      // Without our action, a file that holds only the empty list we would
      // have written is the one we made: it goes too.
      const std::string rest = ThunarRemove(*uca);
      Err err =
          rest == ThunarRemove(ThunarFileWith(exe)) ? RemoveIfPresent(p.Thunar) : writeFile(p.Thunar, rest, ucaMode);
      if (err) return err;
    }
    fmRemoveMade(p);
    return Err();
  }
  if (Err err = fmRecordMade(p)) return err;
  if (Err err = writeFile(p.Nautilus, NautilusScript(exe), 0700)) return err;
  if (Err err = writeFile(p.Dolphin, DolphinMenu(exe), 0700)) return err;
  if (Err err = writeFile(p.Nemo, NemoAction(exe), 0600)) return err;
  if (!uca) {
    if (ucaThere) return uca.error();
    return writeFile(p.Thunar, ThunarFileWith(exe), 0600);
  }
  auto next = ThunarAdd(*uca, exe);
  if (!next) return fs::PathErr("aanpassen", p.Thunar, EINVAL);
  return writeFile(p.Thunar, *next, ucaMode);
}

}  // namespace zelvo::desktop
