/*
 * Turns a failure into the record the page gets, and packs a value and an optional error into one
 * compact JSON object.
 */
#include "shell/reply.h"

#include "core/records_json.h"

namespace zelvo::shell {

core::Error toError(const Err& err) {
  if (const core::Error* e = core::AsError(err)) {
    // Copies these three fields by name, so nothing else travels along.
    return core::Error{e->Code, e->Message, e->Retryable};
  }
  return core::Error{std::string(core::code::kInternal), "Er ging iets mis. Probeer het opnieuw.", false};
}

std::string EncodeReply(const json::Ordered& value, const std::optional<core::Error>& error) {
  json::Ordered o = json::Ordered::object();
  o["value"] = value;
  o["error"] = error ? core::ToJSON(*error) : json::Ordered(nullptr);
  return json::Encode(o);
}

}  // namespace zelvo::shell
