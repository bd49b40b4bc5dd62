/*
 * Translates between the service's code strings and ServiceCode through one table, and wraps Error
 * records into Errs. The enum value is the index into the table, so both must change together.
 * Both MakeError forms end in the one that builds the text.
 */
#include "api/error.h"

#include <iterator>

#include "base/names.h"

namespace zelvo::api {

namespace {
// In the order of ServiceCode.
constexpr std::string_view kServiceCodeNames[] = {
    "",
    "not_found",
    "rate_limited",
    "box_not_open",
    "not_ready",
    "not_shared",
    "recipients_changed",
    "version_conflict",
    "tenant_blocked",
    "tenant_not_admitted",
    "volume_exceeded",
    "region_required",
    "client_outdated",
    "limit_exceeded",
    "incomplete",
    "size_mismatch",
    "file_conflict",
    "upload_closed",
    "invalid_parts",
    "invalid_upload_mode",
};
// Catches a missing or extra name but not two swapped ones; the order has to be kept by hand.
static_assert(std::size(kServiceCodeNames) == static_cast<size_t>(ServiceCode::InvalidUploadMode) + 1);
}  // namespace

std::string_view ServiceCodeName(ServiceCode c) { return kServiceCodeNames[static_cast<size_t>(c)]; }

// The empty name of Other stands for itself.
ServiceCode ServiceCodeNamed(std::string_view code) {
  return EnumNamed<ServiceCode>(kServiceCodeNames, code).value_or(ServiceCode::Other);
}

Err MakeError(Error e, Err cause) {
  // The text must be built before e is moved away on the next line.
  std::string text = "api: " + e.Code;
  return Err::WithPayload(std::move(e), std::move(text), std::move(cause));
}

Err MakeError(int status, std::string_view code, Err cause) {
  return MakeError(Error{.Status = status, .Code = std::string(code)}, std::move(cause));
}

}  // namespace zelvo::api
