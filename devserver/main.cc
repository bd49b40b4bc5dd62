// zelvo-devserver: runs the development service until SIGINT or SIGTERM.
#include <malloc.h>
#include <signal.h>

#include <cstdio>
#include <iostream>

#include "devserver/cli.h"
#include "devserver/server.h"

int main(int argc, char** argv) {
  using namespace zelvo::devserver;
  std::vector<std::string> args(argv + 1, argv + argc);
  auto cli = ParseArgs(args);
  if (!cli) {
    std::cerr << cli.error().Text() << "\n";
    return 2;
  }
  if (cli->help) {
    std::cout << HelpText();
    return 0;
  }

  // Bodies of up to 32 MiB come and go on every storage request: kept in
  // the heap instead of mapped and unmapped each time, their pages are not
  // faulted in and zeroed again for every request.
  mallopt(M_MMAP_THRESHOLD, 64 << 20);
  mallopt(M_TRIM_THRESHOLD, 512 << 20);

  // Blocked before any thread starts, so that only sigwait below sees them.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  zelvo::log::Logger log = cli->options.logger;
  auto server = Server::Start(std::move(cli->options));
  if (!server) {
    std::cerr << server.error().Text() << "\n";
    return 1;
  }
  std::cout << (*server)->URL() << std::endl;
  std::cerr << "zelvo-devserver: ontwikkelserver, alleen voor ontwikkeling en tests; luistert uitsluitend op "
            << (*server)->URL() << "\n";

  int sig = 0;
  sigwait(&stop, &sig);
  log.Info("ontwikkelserver stopt", {{"signal", sig}});
  (*server)->Stop();
  return 0;
}
