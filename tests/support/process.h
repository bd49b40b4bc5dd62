// Programs the tests and benchmarks run as real child processes, above all
// the development service on a free loopback port.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace zelvo::testing {

// A child process with its standard output on a pipe and its standard
// error appended to a file (or shared with ours when no file is named).
// Destroying it kills what still runs. Not for use from several threads.
class ChildProcess {
 public:
  // argv[0] is the program's path; Started() tells whether it runs.
  explicit ChildProcess(std::vector<std::string> argv, const std::string& errFile = "");
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  bool Started() const { return pid_ > 0; }
  pid_t Pid() const { return pid_; }

  // The next line of standard output without its newline; what came before
  // the end of the output or the limit (a bound for a program that never
  // answers, so that the test fails instead of hanging).
  std::string ReadLine(std::chrono::milliseconds limit = std::chrono::minutes(2));
  // Standard output from here to its end.
  std::string ReadAll();

  void Signal(int sig);
  // The exit status, or 128 + the signal that ended it; -1 when not running.
  int Wait();
  // SIGTERM, as a user's stop would be, then Wait.
  int Stop();
  // SIGKILL, as a crash would be (nothing flushed or closed), then Wait.
  int Kill();

  // The peak of the resident set so far, in KiB; -1 when unknown.
  long PeakKiB() const;

 private:
  pid_t pid_ = -1;
  int out_ = -1;
};

// zelvo-devserver over a data folder on a loopback port: a free one on the
// first start, the same one on each later start, so that a client's
// address stays valid over a restart.
class DevService {
 public:
  // `args` come after --data and --addr ("--quiet", "--mode", "parts", ...).
  DevService(std::string bin, std::string dataDir, std::vector<std::string> args = {}, std::string errFile = "");
  // Stops it (SIGTERM) when it still runs.
  ~DevService();
  DevService(const DevService&) = delete;
  DevService& operator=(const DevService&) = delete;

  // Starts the process and reads the origin it prints; false when it did
  // not start or printed no loopback origin within `limit`.
  bool Start(std::chrono::milliseconds limit = std::chrono::minutes(2));
  void Stop();
  void Kill();

  bool Running() const { return proc_ != nullptr; }
  // "http://127.0.0.1:port"; empty before the first start.
  const std::string& Origin() const { return origin_; }
  const std::string& DataDir() const { return data_; }
  // What it printed where the origin was expected, for a failing start.
  const std::string& FirstLine() const { return line_; }

 private:
  std::string bin_, data_, errFile_;
  std::vector<std::string> args_;
  std::unique_ptr<ChildProcess> proc_;
  int port_ = 0;
  std::string origin_, line_;
};

}  // namespace zelvo::testing
