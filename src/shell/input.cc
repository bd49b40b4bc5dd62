/*
 * Refuses a text over the size limit before the JSON parser spends work on it.
 */
#include "shell/input.h"

namespace zelvo::shell {

const Err ErrInputTooLarge = Err::New("shell: invoer te groot");

Result<json::Value> readJSON(std::string_view text) {
  if (text.size() > kMaxInputBytes) return Fail(ErrInputTooLarge);
  return json::Parse(text);
}

}  // namespace zelvo::shell
