#include "api/error.h"

namespace zelvo::api {

Err MakeError(Error e, Err cause) {
  std::string text = "api: " + e.Code;
  return Err::WithPayload(std::move(e), std::move(text), std::move(cause));
}

Err MakeError(int status, std::string_view code, Err cause) {
  return MakeError(Error{.Status = status, .Code = std::string(code)}, std::move(cause));
}

}  // namespace zelvo::api
