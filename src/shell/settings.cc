#include "shell/settings.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "base/files.h"
#include "shell/input.h"

namespace zelvo::shell {

const Err ErrNoDataDir = Err::New("shell: geen gegevensmap");

namespace {

// The file holds three booleans; anything much larger is not ours.
constexpr int64_t kMaxFileBytes = 64 << 10;
constexpr int64_t kVersion = 1;

std::optional<std::string> readSmall(const std::string& path) {
  auto f = fs::File::Open(path, O_RDONLY);
  if (!f) return std::nullopt;
  auto size = f->Size();
  if (!size || *size > kMaxFileBytes) return std::nullopt;
  std::string text(static_cast<size_t>(*size), '\0');
  auto n = f->ReadAt(std::span<uint8_t>(reinterpret_cast<uint8_t*>(text.data()), text.size()), 0);
  if (!n) return std::nullopt;
  text.resize(*n);
  return text;
}

std::string plural(int64_t n) { return n == 1 ? "1 upload" : std::to_string(n) + " uploads"; }

}  // namespace

Settings LoadSettings(const std::string& dataDir) {
  const Settings defaults;
  if (dataDir.empty()) return defaults;
  auto text = readSmall(fs::Join(dataDir, kSettingsFile));
  if (!text) return defaults;
  auto v = readJSON(*text);
  if (!v || !v->is_object()) return defaults;
  Settings s = defaults;
  int64_t version = 0;
  Err err = json::Reader(*v)
                .Int("v", version)
                .Bool("explorerMenu", s.ExplorerMenu)
                .Bool("closeToTray", s.CloseToTray)
                .Bool("trayHintShown", s.TrayHintShown)
                .Bool("notifications", s.Notifications)
                .Done();
  if (err || version != kVersion) return defaults;
  return s;
}

std::string EncodeSettings(const Settings& s) {
  json::Ordered o = json::Ordered::object();
  o["v"] = kVersion;
  o.update(ToJSON(s));  // after "v", in ToJSON's order
  return json::Encode(o) + "\n";
}

json::Ordered ToJSON(const Settings& s) {
  json::Ordered o = json::Ordered::object();
  o["explorerMenu"] = s.ExplorerMenu;
  o["closeToTray"] = s.CloseToTray;
  o["trayHintShown"] = s.TrayHintShown;
  o["notifications"] = s.Notifications;
  return o;
}

Err SaveSettings(const std::string& dataDir, const Settings& s) {
  if (dataDir.empty()) return ErrNoDataDir;
  if (Err err = fs::MkdirAll(dataDir, 0700)) return err;
  const std::string data = EncodeSettings(s);

  constexpr std::string_view kSuffix = ".tmp";
  std::string tmpl = fs::Join(dataDir, std::string(kSettingsFile) + ".XXXXXX" + std::string(kSuffix));
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  int fd = ::mkostemps(buf.data(), static_cast<int>(kSuffix.size()), O_CLOEXEC);  // mode 0600
  if (fd < 0) return fs::PathErr("createtemp", tmpl, errno);
  const std::string tmp(buf.data());
  fs::File f(fd, tmp);
  Err werr = f.WriteAll(data);
  Err serr = werr ? Err() : f.Sync();
  Err cerr = f.Close();
  if (werr || serr || cerr) {
    ::unlink(tmp.c_str());
    return Join({werr, serr, cerr});
  }
  const std::string target = fs::Join(dataDir, kSettingsFile);
  if (::rename(tmp.c_str(), target.c_str()) != 0) {
    Err e = fs::PathErr("rename", tmp, errno);
    ::unlink(tmp.c_str());
    return e;
  }
  // The rename is already atomic; flushing the folder only makes it last
  // through a power loss, so its failure does not undo the save.
  Err synced = fs::SyncDir(dataDir);
  (void)synced;
  return {};
}

TrayState TrayFor(const core::Totals& t) {
  TrayState st;
  if (t.Active > 0) {
    int64_t pct = 0;
    if (t.TotalBytes > 0) {
      // Sent bytes times 100 can leave the 64-bit range for huge totals.
      __int128 p = static_cast<__int128>(t.SentBytes) * 100 / t.TotalBytes;
      pct = p < 0 ? 0 : (p > 100 ? 100 : static_cast<int64_t>(p));
    }
    st.Tooltip = "Zelvo: " + plural(t.Active) + " bezig, " + std::to_string(pct) + "%";
  } else if (t.Waiting > 0) {
    st.Tooltip = "Zelvo: " + plural(t.Waiting) + " wacht";
  } else if (t.Failed > 0) {
    st.Tooltip = "Zelvo: " + plural(t.Failed) + " vraagt aandacht";
  } else if (t.Paused > 0) {
    st.Tooltip = "Zelvo: " + plural(t.Paused) + " gepauzeerd";
  } else {
    st.Tooltip = "Zelvo";
  }
  st.CanPause = t.Active + t.Waiting > 0;
  st.CanResume = t.Paused > 0;
  return st;
}

}  // namespace zelvo::shell
