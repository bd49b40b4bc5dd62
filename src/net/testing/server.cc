#include "net/testing/server.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdlib>

namespace zelvo::net {

TestServer::TestServer() {
  // One pool thread per kept-alive connection: enough for the concurrent tests.
  srv_.new_task_queue = [] { return new httplib::ThreadPool(64); };
  srv_.set_keep_alive_max_count(10000);
  srv_.set_keep_alive_timeout(30);
  srv_.set_tcp_nodelay(true);
  srv_.set_socket_options([this](socket_t sock) {
    httplib::default_socket_options(sock);
    listenFd_ = sock;
  });
}

bool TestServer::Start() {
  port_ = srv_.bind_to_any_port("127.0.0.1");
  if (port_ <= 0) return false;
  // The library listens with a backlog of 5, so a burst of new connections
  // would have its surplus SYNs dropped and retried a second later.
  if (listenFd_ >= 0) ::listen(listenFd_, 256);
  thread_ = std::thread([this] { srv_.listen_after_bind(); });
  // stop() does nothing until the accept loop runs, so wait for it.
  while (!srv_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return true;
}

void TestServer::Stop() {
  {
    std::lock_guard lk(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  if (thread_.joinable()) {
    srv_.stop();
    dropConnections();
    thread_.join();
  }
}

// The library waits for kept-alive connections to go idle for the full
// keep-alive time before it lets its workers end. A client that keeps its
// connections open (as the transport does) would hold Stop back that long,
// so the server's ends of its connections are shut down here.
void TestServer::dropConnections() {
  DIR* d = ::opendir("/proc/self/fd");
  if (!d) return;
  while (dirent* e = ::readdir(d)) {
    int fd = std::atoi(e->d_name);
    if (fd <= 2 || fd == listenFd_ || fd == ::dirfd(d)) continue;
    sockaddr_in local{};
    socklen_t n = sizeof local;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &n) != 0 || local.sin_family != AF_INET) continue;
    if (ntohs(local.sin_port) == port_) ::shutdown(fd, SHUT_RDWR);
  }
  ::closedir(d);
}

bool TestServer::Hold(std::chrono::milliseconds d) {
  std::unique_lock lk(mu_);
  return !cv_.wait_for(lk, d, [&] { return stopping_; });
}

}  // namespace zelvo::net

// The HTTP library is not built with ThreadSanitizer, so the sanitizer
// cannot see the synchronisation inside it and reports the memory copies
// it makes as races. Only those are silenced: handler code stays checked.
extern "C" const char* __tsan_default_suppressions() { return "called_from_lib:libcpp-httplib.so\n"; }
