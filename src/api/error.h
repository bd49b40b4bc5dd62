// The one failure record of the service protocol, carried as the payload
// of a zelvo::Err whose text is "api: " followed by its code.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/errors.h"

namespace zelvo::api {

// Codes the client makes itself; all others come from the service.
inline constexpr std::string_view kNetwork = "network";            // no answer, status 0
inline constexpr std::string_view kBadResponse = "bad_response";   // an answer that breaks the protocol
inline constexpr std::string_view kUploadFailed = "upload_failed"; // storage refused, or input refused before sending

// The service's codes that the client acts on. The service may send
// others: they are Other, and the code itself stays in Error::Code for the
// log and for the family of "invalid_" codes (input the service refused).
enum class ServiceCode {
  Other,
  NotFound,
  RateLimited,
  BoxNotOpen,
  NotReady,
  NotShared,
  RecipientsChanged,
  VersionConflict,
  TenantBlocked,
  TenantNotAdmitted,
  VolumeExceeded,
  RegionRequired,
  ClientOutdated,
  LimitExceeded,
  Incomplete,    // files.complete: chunks are missing (Error::Missing)
  SizeMismatch,  // files.complete: the stored chunks do not add up to the file
  FileConflict,
  UploadClosed,
  InvalidParts,
  InvalidUploadMode,
};
// The code the service sends for `c`; empty for Other.
std::string_view ServiceCodeName(ServiceCode c);
// What `code` stands for (exact, case-sensitive); Other when none.
ServiceCode ServiceCodeNamed(std::string_view code);

struct Error {
  int Status = 0;                // 0: no answer, or refused before sending
  std::string Code;              // the service's code, one above, or "http_" + status
  std::vector<int64_t> Missing;  // chunk indexes the service reports missing
  Duration RetryAfter{};         // from Retry-After; zero when absent or unusable

  ServiceCode Kind() const { return ServiceCodeNamed(Code); }

  // Whether trying again may help: no answer, 408, 429 or 500 and above.
  // Every decision to retry a service failure uses this.
  bool Transient() const { return Status == 0 || Status == 408 || Status == 429 || Status >= 500; }

  friend bool operator==(const Error&, const Error&) = default;
};

// An Err carrying `e`, with the text "api: " + code; `cause` (the lower
// failure, for logs) stays reachable.
Err MakeError(Error e, Err cause = {});
Err MakeError(int status, std::string_view code, Err cause = {});

// The record reachable from `err`, or nullptr.
inline const Error* AsError(const Err& err) { return As<Error>(err); }

}  // namespace zelvo::api
