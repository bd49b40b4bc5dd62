/*
 * Splits the flags at blanks, judges each token by its name alone and joins the kept ones in their
 * order with single spaces.
 */
#include "desktop/webflags.h"

namespace zelvo::desktop {

namespace {

// The engine takes "--name", "-name", "--name=value" and "-name=value".
bool opensRemoteDebugging(std::string_view token) {
  if (!token.starts_with('-')) return false;
  token.remove_prefix(token.starts_with("--") ? 2 : 1);
  // Without a "=" find gives npos and substr keeps the whole token; "-remote-debugging-port=9222"
  // becomes "remote-debugging-port".
  std::string_view name = token.substr(0, token.find('='));
  return name.starts_with("remote-debugging") || name == "remote-allow-origins";
}

}  // namespace

std::string WithoutRemoteDebugging(std::string_view flags) {
  std::string out;
  size_t i = 0;
  while (i < flags.size()) {
    const size_t start = flags.find_first_not_of(" \t\n", i);
    if (start == std::string_view::npos) break;
    size_t end = flags.find_first_of(" \t\n", start);
    // The last token may end without a blank after it.
    if (end == std::string_view::npos) end = flags.size();
    const std::string_view token = flags.substr(start, end - start);
    if (!opensRemoteDebugging(token)) {
      if (!out.empty()) out += ' ';
      out += token;
    }
    i = end;
  }
  return out;
}

}  // namespace zelvo::desktop
