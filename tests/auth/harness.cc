/*
 * Takes URLs and errors apart for assertions: query strings become decoded maps, and an error with
 * its causes becomes one text.
 */
#include "auth/harness.h"

namespace zelvo::auth::testing {

namespace {

int hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return 0;
}

std::string unescape(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%' && i + 2 < s.size()) {
      // "%2F" gives 2 * 16 + 15 = 47, a slash. An escape cut short by the end of the text is
      // copied as it stands.
      out += static_cast<char>(hex(s[i + 1]) * 16 + hex(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

}  // namespace

std::string RawQueryOf(const std::string& url) {
  size_t q = url.find('?');
  return q == std::string::npos ? std::string() : url.substr(q + 1);
}

std::map<std::string, std::string> QueryOf(const std::string& url) {
  std::map<std::string, std::string> out;
  std::string raw = RawQueryOf(url);
  std::string_view rest = raw;
  while (!rest.empty()) {
    // Splitting comes before decoding, so an escaped %26 or %3D stays inside its value.
    // "a=1&a=2&b" gives a = "1" and b = "", as emplace keeps the first value.
    size_t amp = rest.find('&');
    std::string_view pair = rest.substr(0, amp);
    size_t eq = pair.find('=');
    std::string key = unescape(pair.substr(0, eq));
    std::string value = eq == std::string_view::npos ? std::string() : unescape(pair.substr(eq + 1));
    out.emplace(key, value);
    if (amp == std::string_view::npos) break;
    rest.remove_prefix(amp + 1);
  }
  return out;
}

std::string AllTexts(const Err& err) {
  if (!err) return {};
  std::string s = err.Text();
  // Goes depth first, so each cause is followed by its own causes before the next one.
  for (const auto& c : err.Causes()) s += "\n" + AllTexts(c);
  return s;
}

}  // namespace zelvo::auth::testing
