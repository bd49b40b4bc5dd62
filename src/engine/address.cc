#include "engine/address.h"

namespace zelvo::engine {

namespace {

bool blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// "^X+@X+\.X+$" where X is any byte but a blank, "@" and `forbidden`;
// scanned once, since the address may come from the service.
bool matches(std::string_view s, std::string_view forbidden) {
  size_t at = std::string_view::npos;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (blank(c) || forbidden.find(c) != std::string_view::npos) return false;
    if (c == '@') {
      if (at != std::string_view::npos) return false;
      at = i;
    }
  }
  if (at == std::string_view::npos || at == 0) return false;
  std::string_view domain = s.substr(at + 1);
  // A dot with at least one byte before and after it within the domain.
  for (size_t i = 1; i + 1 < domain.size(); ++i) {
    if (domain[i] == '.') return true;
  }
  return false;
}

}  // namespace

bool validRecipient(std::string_view address) { return matches(address, ""); }

bool validShareRecipient(std::string_view address) { return matches(address, ",;<>\""); }

}  // namespace zelvo::engine
