#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "base/build_settings.h"
#include "base/json.h"
#include "cli/internal.h"
#include "entry/entry.h"
#include "launch/launch.h"

namespace zelvo::cli {

namespace {

// The desktop program's channel: a socket named after the application id
// in the user's runtime folder, the same place the window listens on.
std::string socketPath() {
  const char* xdg = std::getenv("XDG_RUNTIME_DIR");
  std::string dir = (xdg && xdg[0] == '/') ? std::string(xdg) + "/zelvo" : "/tmp/zelvo-" + std::to_string(::getuid());
  return dir + "/" + std::string(build::kAppID) + ".sock";
}

// Bounds only for a window that accepts and then never answers.
constexpr int kAnswerMs = 30000;

// A connection to the window's channel, or -1 when nothing listens there.
int connectWindow() {
  const std::string path = socketPath();
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  if (path.size() >= sizeof sa.sun_path) return -1;
  std::memcpy(sa.sun_path, path.c_str(), path.size() + 1);
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

bool WindowListens() {
  // The window takes a connection that closes without a line as nothing.
  int fd = connectWindow();
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

Handed HandToWindow(const std::vector<std::string>& paths) {
  int fd = connectWindow();
  if (fd < 0) return Handed::NoWindow;
  // One JSON array of the launch arguments, the program path first, and a
  // line feed; the window answers "ok" and a line feed once it has them.
  json::Ordered argv = json::Ordered::array();
  argv.push_back(entry::exePath().empty() ? std::string("zelvo") : entry::exePath());
  for (const auto& p : paths) argv.push_back(p);
  std::string msg = json::Encode(argv) + "\n";
  if (paths.size() > launch::kMaxPathArgs || msg.size() > launch::kMaxHandOverBytes) {
    ::close(fd);
    return Handed::TooMany;
  }
  size_t off = 0;
  while (off < msg.size()) {
    ssize_t n = ::send(fd, msg.data() + off, msg.size() - off, MSG_NOSIGNAL);
    if (n <= 0) {
      ::close(fd);
      return Handed::NoAnswer;
    }
    off += static_cast<size_t>(n);
  }
  std::string answer;
  while (answer.find('\n') == std::string::npos && answer.size() < 64) {
    pollfd pfd{fd, POLLIN, 0};
    if (::poll(&pfd, 1, kAnswerMs) <= 0) break;
    char buf[64];
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    answer.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return answer.starts_with("ok\n") ? Handed::Delivered : Handed::NoAnswer;
}

}  // namespace zelvo::cli
