#include "support/process.h"

#include "support/selfcheck.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

extern char** environ;

namespace zelvo::testing {

ChildProcess::ChildProcess(std::vector<std::string> argv, const std::string& errFile) {
  if (argv.empty()) return;
  std::vector<char*> cargv;
  for (auto& a : argv) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  // Close-on-exec, so that no other child started meanwhile holds the
  // write end open and keeps ReadAll from seeing the end.
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  if (!errFile.empty()) {
    posix_spawn_file_actions_addopen(&fa, 2, errFile.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  }
  pid_t pid = -1;
  int rc = posix_spawn(&pid, cargv[0], &fa, nullptr, cargv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(out[1]);
  if (rc != 0) {
    ::close(out[0]);
    return;
  }
  pid_ = pid;
  out_ = out[0];
}

ChildProcess::~ChildProcess() {
  Kill();
  if (out_ >= 0) ::close(out_);
}

std::string ChildProcess::ReadLine(std::chrono::milliseconds limit) {
  std::string line;
  if (out_ < 0) return line;
  auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    pollfd p{out_, POLLIN, 0};
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return line;
    char c;
    if (::read(out_, &c, 1) != 1 || c == '\n') return line;
    line += c;
  }
}

std::string ChildProcess::ReadAll() {
  std::string all;
  if (out_ < 0) return all;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(out_, buf, sizeof buf)) > 0) all.append(buf, static_cast<size_t>(n));
  return all;
}

void ChildProcess::Signal(int sig) {
  if (pid_ > 0) ::kill(pid_, sig);
}

int ChildProcess::Wait() {
  int st = 0;
  if (pid_ <= 0 || ::waitpid(pid_, &st, 0) != pid_) return -1;
  pid_ = -1;
  return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
}

int ChildProcess::Stop() {
  Signal(SIGTERM);
  return Wait();
}

int ChildProcess::Kill() {
  Signal(SIGKILL);
  return Wait();
}

long ChildProcess::PeakKiB() const { return StatusKiB(pid_, "VmHWM"); }

DevService::DevService(std::string bin, std::string dataDir, std::vector<std::string> args, std::string errFile)
    : bin_(std::move(bin)), data_(std::move(dataDir)), errFile_(std::move(errFile)), args_(std::move(args)) {}

DevService::~DevService() { Stop(); }

bool DevService::Start(std::chrono::milliseconds limit) {
  std::vector<std::string> argv = {bin_, "--data", data_, "--addr",
                                   port_ ? "127.0.0.1:" + std::to_string(port_) : "127.0.0.1:0"};
  argv.insert(argv.end(), args_.begin(), args_.end());
  auto p = std::make_unique<ChildProcess>(std::move(argv), errFile_);
  if (!p->Started()) return false;
  line_ = p->ReadLine(limit);
  if (line_.rfind("http://127.0.0.1:", 0) != 0) return false;  // p is killed on the way out
  origin_ = line_;
  port_ = std::stoi(line_.substr(line_.rfind(':') + 1));
  proc_ = std::move(p);
  return true;
}

void DevService::Stop() {
  if (proc_) proc_->Stop();
  proc_.reset();
}

void DevService::Kill() {
  if (proc_) proc_->Kill();
  proc_.reset();
}

}  // namespace zelvo::testing
