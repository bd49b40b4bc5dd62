// The command line of zelvo-devserver: arguments into server options, and
// the --help text.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/errors.h"
#include "devserver/server.h"

namespace zelvo::devserver {

struct Cli {
  bool help = false;
  Options options;
};

// `args` without the program name.
Result<Cli> ParseArgs(const std::vector<std::string>& args);

// "HOST:PORT" or "[IPv6]:PORT", the host checked to be loopback.
Err ParseAddr(std::string_view addr, std::string& host, int& port);

std::string HelpText();

}  // namespace zelvo::devserver
