// A TCP relay on loopback for tests of dead connections: it forwards every
// connection to a target port and can freeze them (stop forwarding and
// reading without closing, as a network that silently went away looks to
// the sender) or drop them (reset, as a network that failed loudly).
// Its sockets have small buffers, so that a frozen connection fills up
// after a few kilobytes instead of taking a whole chunk into the kernel.
#pragma once

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <list>
#include <mutex>
#include <string>
#include <thread>

namespace zelvo::testing {

class Relay {
 public:
  // Listens on 127.0.0.1 at a free port and forwards to 127.0.0.1:targetPort.
  explicit Relay(int targetPort) : target_(targetPort) {
    listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listen_ < 0) return;
    small(listen_);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listen_, 64) != 0 ||
        ::getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      ::close(listen_);
      listen_ = -1;
      return;
    }
    port_ = ntohs(a.sin_port);
    acceptor_ = std::thread([this] { acceptLoop(); });
  }

  ~Relay() {
    {
      std::lock_guard lk(mu_);
      closing_ = true;
      cv_.notify_all();
    }
    if (acceptor_.joinable()) acceptor_.join();
    for (auto& c : conns_) c.thread.join();
    if (listen_ >= 0) ::close(listen_);
  }
  Relay(const Relay&) = delete;
  Relay& operator=(const Relay&) = delete;

  // The port it listens on; -1 when it could not listen.
  int Port() const { return port_; }
  std::string Origin() const { return "http://127.0.0.1:" + std::to_string(port_); }

  // Freezes every connection, and those still to come, once `bytes` more
  // bytes have gone from the clients towards the target; 0 freezes now.
  void FreezeAfter(int64_t bytes) {
    std::lock_guard lk(mu_);
    freezeAt_ = upstream_ + bytes;
    if (bytes == 0) frozen_ = true;
    cv_.notify_all();
  }
  void Freeze() { FreezeAfter(0); }
  // Forwards again; what waited in the buffers goes on.
  void Thaw() {
    std::lock_guard lk(mu_);
    frozen_ = false;
    freezeAt_ = -1;
    cv_.notify_all();
  }
  // Resets every open connection now. Later ones are forwarded as usual.
  void Drop() {
    std::lock_guard lk(mu_);
    ++dropGen_;
    cv_.notify_all();
  }

  bool Frozen() const {
    std::lock_guard lk(mu_);
    return frozen_;
  }
  // Bytes forwarded from clients to the target so far.
  int64_t Upstream() const {
    std::lock_guard lk(mu_);
    return upstream_;
  }
  int Accepted() const { return accepted_.load(); }

 private:
  struct Conn {
    std::thread thread;
  };

  static void small(int fd) {
    int n = 16 * 1024;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &n, sizeof n);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &n, sizeof n);
    // A send that waits on a peer which does not read still looks at
    // drops and the end now and then.
    timeval tv{0, 50 * 1000};
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  }

  static void reset(int fd) {
    linger l{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    ::close(fd);
  }

  bool closingNow() {
    std::lock_guard lk(mu_);
    return closing_;
  }

  void acceptLoop() {
    while (!closingNow()) {
      pollfd p{listen_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      int fd = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      ++accepted_;
      int up = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      small(up);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      a.sin_port = htons(static_cast<uint16_t>(target_));
      if (up < 0 || ::connect(up, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        if (up >= 0) ::close(up);
        reset(fd);
        continue;
      }
      std::lock_guard lk(mu_);
      conns_.push_back(Conn{});
      conns_.back().thread = std::thread([this, fd, up] { pump(fd, up); });
    }
  }

  // Moves bytes both ways until either side closes, the relay drops it, or
  // the relay ends. While frozen it neither reads nor writes.
  void pump(int client, int server) {
    uint64_t gen;
    {
      std::lock_guard lk(mu_);
      gen = dropGen_;
    }
    char buf[16 * 1024];
    bool open = true;
    while (open) {
      {
        std::unique_lock lk(mu_);
        cv_.wait(lk, [&] { return closing_ || dropGen_ != gen || !frozen_; });
        if (closing_ || dropGen_ != gen) break;
      }
      pollfd p[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
      if (::poll(p, 2, 20) <= 0) continue;
      for (int i = 0; i < 2 && open; ++i) {
        if (!(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        size_t room = sizeof buf;
        if (i == 0) {
          // Upstream bytes count towards a pending freeze, which falls
          // exactly on its byte.
          std::lock_guard lk(mu_);
          if (frozen_) break;
          if (freezeAt_ >= 0) room = static_cast<size_t>(std::min<int64_t>(room, freezeAt_ - upstream_));
        }
        ssize_t n = room ? ::read(p[i].fd, buf, room) : 0;
        if (room == 0) break;
        if (n <= 0) {
          open = false;
          break;
        }
        if (!writeAll(i == 0 ? server : client, buf, static_cast<size_t>(n), gen)) open = false;
        if (i == 0) {
          std::lock_guard lk(mu_);
          upstream_ += n;
          if (freezeAt_ >= 0 && upstream_ >= freezeAt_) {
            frozen_ = true;
            freezeAt_ = -1;
          }
        }
      }
    }
    bool dropped;
    {
      std::lock_guard lk(mu_);
      dropped = dropGen_ != gen;
    }
    if (dropped) {
      reset(client);
      reset(server);
    } else {
      ::close(client);
      ::close(server);
    }
  }

  bool writeAll(int fd, const char* p, size_t n, uint64_t gen) {
    while (n > 0) {
      ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
      if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
        std::lock_guard lk(mu_);
        if (closing_ || dropGen_ != gen) return false;
        continue;
      }
      if (w <= 0) return false;
      p += w;
      n -= static_cast<size_t>(w);
    }
    return true;
  }

  const int target_;
  int listen_ = -1;
  int port_ = -1;
  std::atomic<int> accepted_{0};
  std::thread acceptor_;

  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool closing_ = false;    // guarded by mu_
  bool frozen_ = false;     // guarded by mu_
  int64_t freezeAt_ = -1;   // guarded by mu_: upstream byte count that freezes, -1 for none
  int64_t upstream_ = 0;    // guarded by mu_
  uint64_t dropGen_ = 0;    // guarded by mu_
  std::list<Conn> conns_;   // guarded by mu_ while the acceptor runs
};

}  // namespace zelvo::testing
