// The command-line program: its exit statuses and the one entry point the
// executable and the tests share.
#pragma once

#include <ostream>

namespace zelvo::cli {

// Exit statuses; the --help text lists them for scripts.
enum Exit : int {
  kOK = 0,
  kFailed = 1,       // could not be done: offline, server, upload or internal failure
  kUsage = 2,        // the command line itself is wrong
  kRefused = 3,      // the engine or the service said no (not signed in, unknown box, bad input)
  kBusy = 4,         // another program holds the data directory
  kInterrupted = 130,  // Ctrl-C: uploads paused, they continue with `zelvo resume`
};

int Main(int argc, char** argv);

}  // namespace zelvo::cli
