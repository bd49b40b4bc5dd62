#include "desktop/autostart.h"

#include <cctype>

#include "base/files.h"
#include "desktop/paths.h"

namespace zelvo::desktop {

namespace {

constexpr std::string_view kEntryName = "zelvo-desktop.desktop";

}  // namespace

std::string ConfigHome() { return XdgHome("XDG_CONFIG_HOME", ".config"); }

std::string AutostartPath(const std::string& configHome) {
  return fs::Join(fs::Join(configHome, "autostart"), kEntryName);
}

bool AutostartOn(const std::string& path) {
  auto text = fs::ReadRegularFile(path, 64 << 10);
  if (!text) return false;
  // Keys of the main group only; a later group ends it.
  size_t pos = 0;
  bool main = false;
  while (pos <= text->size()) {
    size_t end = text->find('\n', pos);
    if (end == std::string::npos) end = text->size();
    std::string_view line(text->data() + pos, end - pos);
    if (!line.empty() && line.front() == '[') main = line == "[Desktop Entry]";
    if (main && (line == "Hidden=true" || line == "X-GNOME-Autostart-enabled=false")) return false;
    pos = end + 1;
  }
  return true;
}

std::string ExecArg(std::string_view arg) {
  // Quoted when the argument holds anything but plain characters; inside
  // quotes ", `, $ and \ are escaped with a backslash. A "%" is doubled, so
  // that it is not taken for a field code. Then the string value's own
  // escape doubles every backslash once more.
  bool plain = !arg.empty();
  for (char c : arg) {
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '/' || c == '-' || c == '_' || c == '.' || c == '+' ||
          c == ',' || c == '=' || c == ':' || c == '@' || static_cast<unsigned char>(c) >= 0x80)) {
      plain = false;
    }
  }
  std::string q;
  if (!plain) q += '"';
  for (char c : arg) {
    if (c == '%') {
      q += "%%";
      continue;
    }
    if (!plain && (c == '"' || c == '`' || c == '$' || c == '\\')) q += '\\';
    q += c;
  }
  if (!plain) q += '"';
  std::string out;
  for (char c : q) {
    if (c == '\\') out += '\\';
    out += c;
  }
  return out;
}

std::string AutostartEntry(const std::string& exe) {
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Version=1.4\n"
         "Name=Zelvo\n"
         "Comment=Zelvo op de achtergrond starten, zodat uploads na het inloggen doorgaan\n"
         "Exec=" + ExecArg(exe) + " " + std::string(kHiddenFlag) + "\n"
         "Icon=zelvo-desktop\n"
         "Terminal=false\n"
         "X-GNOME-Autostart-enabled=true\n";
}

Err SetAutostart(const std::string& path, bool on, const std::string& exe) {
  const std::string dir = FolderOf(path);
  if (!on) return RemoveIfPresent(path);
  if (Err err = fs::MkdirAll(dir, 0700)) return err;
  const std::string name = path.substr(dir.size() + 1);
  return fs::WriteFileAtomic(dir, name + ".", name, AutostartEntry(exe), "autostart schrijven",
                             "autostart plaatsen");
}

}  // namespace zelvo::desktop
