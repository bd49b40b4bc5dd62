/*
 * Backs the closed value sets with constant tables and answers lookups in both directions. The
 * codes sit in one sorted array, which serves both as the list handed out and as the search table.
 * The two enums each have a name table indexed by enumerator value, and the reverse lookup goes
 * through the same table. There is no mutable state, so the functions can be called in any order.
 */
#include "core/enums.h"

#include <algorithm>
#include <array>

#include "base/names.h"

namespace zelvo::core {

namespace {
// Sorted, so that KnownCode can search it.
constexpr std::array kCodes{
    code::kAlreadyRunning,  code::kBoxNotOpen,        code::kBusy,
    code::kClientOutdated,  code::kDevRefused,        code::kFilesConsent,
    code::kForbidden,       code::kGraphInteraction,  code::kInternal,
    code::kInvalidDurizud,  code::kInvalidInput,      code::kKeyMissing,
    code::kKeyStore,        code::kKeyUnreadable,     code::kLimitExceeded,
    code::kMailFailed,      code::kNotFound,          code::kNotReady,
    code::kNotSignedIn,     code::kOfferGone,         code::kOffline,
    code::kRateLimited,     code::kRecipientChanged,  code::kRegionRequired,
    code::kSecretStore,     code::kServer,            code::kServerInvalid,
    code::kSessionExpired,  code::kShareUnconfirmed,  code::kSignInCancelled,
    code::kSignInFailed,    code::kSourceChanged,     code::kSourceMissing,
    code::kSourceUnreadable, code::kTenantBlocked,    code::kTenantNotAdmitted,
    code::kUploadFailed,    code::kVersionConflict,   code::kVolumeExceeded,
};
// The order is that of the string values, not of the constants' names. A code inserted in the
// wrong place stops the build here instead of making the binary search miss it.
static_assert(std::ranges::is_sorted(kCodes));
static_assert(std::ranges::adjacent_find(kCodes) == kCodes.end());

// In the order of JobState.
constexpr std::string_view kJobStateNames[] = {"queued", "verifying", "uploading", "finishing",
                                               "waiting", "paused",    "failed",    "done"};
// Done is 7, so eight names are required. This checks the count, not the order, and it only works
// while Done stays the last enumerator.
static_assert(std::size(kJobStateNames) == static_cast<size_t>(JobState::Done) + 1);

// In the order of FileSource.
constexpr std::string_view kFileSourceNames[] = {"local", "sharepoint"};
static_assert(std::size(kFileSourceNames) == static_cast<size_t>(FileSource::SharePoint) + 1);
}  // namespace

std::span<const std::string_view> AllCodes() { return kCodes; }

bool KnownCode(std::string_view c) { return std::ranges::binary_search(kCodes, c); }

// The value is used as an index without a range check, so s must be a declared enumerator.
std::string_view JobStateName(JobState s) { return kJobStateNames[static_cast<size_t>(s)]; }

std::optional<JobState> JobStateNamed(std::string_view name) { return EnumNamed<JobState>(kJobStateNames, name); }

std::string_view FileSourceName(FileSource s) { return kFileSourceNames[static_cast<size_t>(s)]; }

std::optional<FileSource> FileSourceNamed(std::string_view name) {
  return EnumNamed<FileSource>(kFileSourceNames, name);
}

// Other origins, such as "shell" and "durizud", give false.
bool TrustedOrigin(std::string_view origin) {
  return origin == offer_origin::kDrop || origin == offer_origin::kDialog;
}

}  // namespace zelvo::core
