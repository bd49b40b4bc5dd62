#include "shell/input.h"

namespace zelvo::shell {

const Err ErrInputTooLarge = Err::New("shell: invoer te groot");
const Err ErrInputTooDeep = Err::New("shell: invoer te diep genest");

namespace {

// The deepest nesting of arrays and objects outside strings. Malformed
// text is left for the parser to refuse; this only has to keep the parser
// from being handed a structure deeper than the limit.
size_t nestingDepth(std::string_view text) {
  size_t depth = 0, deepest = 0;
  bool inString = false, escaped = false;
  for (char c : text) {
    if (inString) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        inString = false;
      }
      continue;
    }
    switch (c) {
      case '"':
        inString = true;
        break;
      case '[':
      case '{':
        if (++depth > deepest) deepest = depth;
        break;
      case ']':
      case '}':
        if (depth > 0) depth--;
        break;
      default:
        break;
    }
  }
  return deepest;
}

}  // namespace

Result<json::Value> readJSON(std::string_view text) {
  if (text.size() > kMaxInputBytes) return Fail(ErrInputTooLarge);
  if (nestingDepth(text) > kMaxInputDepth) return Fail(ErrInputTooDeep);
  return json::Parse(text);
}

}  // namespace zelvo::shell
