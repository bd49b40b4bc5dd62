// A loopback HTTP/1.1 server for ports that any local program can reach:
// each connection sends one request head, gets one answer and is closed.
// Every connection is bounded: the bytes of its head, one time limit for its
// whole request and one for its answer, and the number open at once (a
// newcomer pushes out the oldest that is not being answered); running out
// of descriptors makes room or pauses accepting. What is answered is the
// owner's: its rules say the limits and give the answers.
//
// Start and Stop may be called from any thread. The connections are served
// on one thread of the server's own, which never blocks on a client; the
// rules' functions run on that thread, one call at a time.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/errors.h"

namespace zelvo::net {

// One answer: `head` (the status line and headers, or all of it) and then
// `body`, which points into memory that stays valid while the server runs
// (what `respond` keeps, for example).
struct BoundedAnswer {
  std::string head;
  std::string_view body;
  // Runs once the answer has been handed to the socket as far as it takes
  // it at once (or the connection failed), before any other connection is
  // served: what the answer announces happens once its bytes are on their way.
  std::move_only_function<void()> sent;
};

// The time a connection has.
struct BoundedLimits {
  std::chrono::milliseconds request{10000};  // from accepting a connection to the end of its head
  std::chrono::milliseconds write{15000};    // to write the answer
};

struct BoundedRules {
  // The request line and header lines together, up to and including the
  // empty line; a longer head gets `tooLarge` and is never kept.
  size_t maxHeadBytes = 16384;
  size_t maxConnections = 64;
  BoundedLimits limits;
  // What Stop lets finish: zero closes every connection at once; otherwise
  // connections in the middle of a request or an answer get this long, and
  // those that have sent nothing are closed at once.
  std::chrono::milliseconds stopGrace{0};
  std::string tooLarge;  // the whole answer to a head over the limit
  // The answer to one complete head, given up to and including its empty
  // line. The bytes of the head are wiped afterwards.
  std::function<BoundedAnswer(std::string_view head)> respond;
};

class BoundedServer {
 public:
  // Serves the listening sockets `sockets` (non-blocking), which it owns
  // from now on, whatever the outcome.
  static Result<std::unique_ptr<BoundedServer>> Start(std::vector<int> sockets, BoundedRules rules);
  ~BoundedServer();
  BoundedServer(const BoundedServer&) = delete;
  BoundedServer& operator=(const BoundedServer&) = delete;

  // Stops listening, ends the connections as the rules' stopGrace says and
  // waits for the serving thread. Repeated calls do nothing.
  void Stop();

 private:
  struct Loop;  // the sockets and connections, owned by the serving thread
  BoundedServer() = default;
  std::unique_ptr<Loop> loop_;
  std::thread thread_;
};

// A listening TCP socket on 127.0.0.1 (or [::1] alone), non-blocking and
// shared with no other socket; port 0 takes a free one. -1 when it cannot.
int ListenLoopback(bool v6, int port);
// The port a socket is bound to, or 0.
int LocalPort(int fd);

// What the request line and the Host header of a head say.
struct RequestHead {
  std::string_view method, target, version;
  int hosts = 0;          // how many Host lines there are
  std::string_view host;  // the last one's value, without blanks around it
};
// The head read strictly: a request line of three parts, HTTP/1.1 or 1.0,
// and header lines that each have a name without blanks (no continuation
// lines); nullopt otherwise. Lines may end in CRLF or in LF alone. The
// views point into `head`.
std::optional<RequestHead> ParseRequestHead(std::string_view head);

}  // namespace zelvo::net
