// A loopback HTTP server for tests: cpp-httplib on 127.0.0.1 at a free
// port, served from its own thread and stopped cleanly. Tests register
// handlers on Http() before Start().
#pragma once

#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

namespace zelvo::net {

class TestServer {
 public:
  TestServer();
  ~TestServer() { Stop(); }
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  httplib::Server& Http() { return srv_; }

  // Binds 127.0.0.1 on a free port and serves until Stop; false when the
  // port could not be bound.
  bool Start();
  // Ends serving and waits for the handlers (a held one is released).
  void Stop();

  int Port() const { return port_; }
  // "http://127.0.0.1:<port>".
  std::string Origin() const { return "http://127.0.0.1:" + std::to_string(port_); }

  // For a handler that stalls: waits `d` or until the server stops.
  // Returns false when the server stopped first.
  bool Hold(std::chrono::milliseconds d);

 private:
  void dropConnections();

  httplib::Server srv_;
  std::thread thread_;
  int port_ = -1;
  int listenFd_ = -1;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;  // guarded by mu_
};

}  // namespace zelvo::net
