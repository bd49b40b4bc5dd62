// The enumerations of the engine's records. Most values are kept as strings
// because they pass unchanged through JSON, job files and the page; each
// namespace lists the complete value set of one enumeration. The sets the
// code branches on throughout are enums with one name table each.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace zelvo::core {

// Stable machine-readable reason of an Error; the page branches on it.
using Code = std::string;
using WaitReason = std::string;   // empty when the job is not waiting
using BoxStatus = std::string;
using KeyState = std::string;
using FileState = std::string;
using GraphState = std::string;
using FilesState = std::string;
using SignInPhase = std::string;
using NoticeLevel = std::string;
using OfferKind = std::string;
using OfferOrigin = std::string;
using RejectReason = std::string;  // empty when the item can be added
using EventType = std::string;

namespace code {
inline constexpr std::string_view kAlreadyRunning = "already_running";
inline constexpr std::string_view kBoxNotOpen = "box_not_open";
inline constexpr std::string_view kBusy = "busy";
inline constexpr std::string_view kClientOutdated = "client_outdated";
inline constexpr std::string_view kDevRefused = "dev_refused";
inline constexpr std::string_view kFilesConsent = "files_consent";
inline constexpr std::string_view kForbidden = "forbidden";
inline constexpr std::string_view kGraphInteraction = "graph_interaction";
inline constexpr std::string_view kInternal = "internal";
inline constexpr std::string_view kInvalidInput = "invalid_input";
inline constexpr std::string_view kInvalidDurizud = "invalid_durizud";
inline constexpr std::string_view kKeyMissing = "key_missing";
inline constexpr std::string_view kKeyStore = "key_store";
inline constexpr std::string_view kKeyUnreadable = "key_unreadable";
inline constexpr std::string_view kLimitExceeded = "limit_exceeded";
inline constexpr std::string_view kMailFailed = "mail_failed";
inline constexpr std::string_view kNotFound = "not_found";
inline constexpr std::string_view kNotReady = "not_ready";
inline constexpr std::string_view kNotSignedIn = "not_signed_in";
inline constexpr std::string_view kOfferGone = "offer_gone";
inline constexpr std::string_view kOffline = "offline";
inline constexpr std::string_view kRateLimited = "rate_limited";
inline constexpr std::string_view kRecipientChanged = "recipient_changed";
inline constexpr std::string_view kRegionRequired = "region_required";
inline constexpr std::string_view kSecretStore = "secret_store";
inline constexpr std::string_view kServer = "server";
inline constexpr std::string_view kServerInvalid = "server_invalid";
inline constexpr std::string_view kSessionExpired = "session_expired";
inline constexpr std::string_view kShareUnconfirmed = "share_unconfirmed";
inline constexpr std::string_view kSignInCancelled = "signin_cancelled";
inline constexpr std::string_view kSignInFailed = "signin_failed";
inline constexpr std::string_view kSourceChanged = "source_changed";
inline constexpr std::string_view kSourceMissing = "source_missing";
inline constexpr std::string_view kSourceUnreadable = "source_unreadable";
inline constexpr std::string_view kTenantBlocked = "tenant_blocked";
inline constexpr std::string_view kTenantNotAdmitted = "tenant_not_admitted";
inline constexpr std::string_view kUploadFailed = "upload_failed";
inline constexpr std::string_view kVersionConflict = "version_conflict";
inline constexpr std::string_view kVolumeExceeded = "volume_exceeded";
}  // namespace code

// Every code the program produces, in alphabetical order.
std::span<const std::string_view> AllCodes();
// Whether `c` is one of AllCodes (exact, case-sensitive).
bool KnownCode(std::string_view c);

// The state of an upload job. Its name is what the page, the events and
// the command line see.
enum class JobState { Queued, Verifying, Uploading, Finishing, Waiting, Paused, Failed, Done };
std::string_view JobStateName(JobState s);
// The state of that name (exact, case-sensitive), if there is one.
std::optional<JobState> JobStateNamed(std::string_view name);

namespace wait_reason {
inline constexpr std::string_view kOffline = "offline";
inline constexpr std::string_view kSignIn = "signin";
inline constexpr std::string_view kGraph = "graph";
inline constexpr std::string_view kFiles = "files";
}  // namespace wait_reason

namespace box_status {
inline constexpr std::string_view kOpen = "open";
inline constexpr std::string_view kShared = "shared";
inline constexpr std::string_view kExpired = "expired";
inline constexpr std::string_view kRevoked = "revoked";
}  // namespace box_status

namespace key_state {
inline constexpr std::string_view kPresent = "present";
inline constexpr std::string_view kMissing = "missing";
inline constexpr std::string_view kUnknown = "unknown";
}  // namespace key_state

namespace file_state {
inline constexpr std::string_view kComplete = "complete";
inline constexpr std::string_view kUploading = "uploading";
inline constexpr std::string_view kInterrupted = "interrupted";
inline constexpr std::string_view kUnlisted = "unlisted";
}  // namespace file_state

namespace graph_state {
inline constexpr std::string_view kNone = "none";
inline constexpr std::string_view kOK = "ok";
inline constexpr std::string_view kInteraction = "interaction";
}  // namespace graph_state

namespace files_state {
inline constexpr std::string_view kUnknown = "unknown";
inline constexpr std::string_view kConsent = "consent";
inline constexpr std::string_view kGranted = "granted";
}  // namespace files_state

namespace signin_phase {
inline constexpr std::string_view kBrowser = "browser";
inline constexpr std::string_view kExchanging = "exchanging";
inline constexpr std::string_view kDone = "done";
inline constexpr std::string_view kCancelled = "cancelled";
inline constexpr std::string_view kFailed = "failed";
}  // namespace signin_phase

namespace notice_level {
inline constexpr std::string_view kInfo = "info";
inline constexpr std::string_view kWarning = "warning";
inline constexpr std::string_view kError = "error";
}  // namespace notice_level

namespace offer_kind {
inline constexpr std::string_view kLocal = "local";
inline constexpr std::string_view kSharePoint = "sharepoint";
}  // namespace offer_kind

namespace offer_origin {
inline constexpr std::string_view kDrop = "drop";
inline constexpr std::string_view kDialog = "dialog";
inline constexpr std::string_view kShell = "shell";
inline constexpr std::string_view kDurizud = "durizud";
}  // namespace offer_origin

// Offers made by an action of the user inside the window ("drop",
// "dialog") count as the user's confirmation. Exact and case-sensitive.
bool TrustedOrigin(std::string_view origin);

namespace reject_reason {
inline constexpr std::string_view kFolder = "folder";
inline constexpr std::string_view kNotFound = "not_found";
inline constexpr std::string_view kNoAccess = "no_access";
inline constexpr std::string_view kTooLarge = "too_large";
inline constexpr std::string_view kUnreadable = "unreadable";
inline constexpr std::string_view kUnavailable = "unavailable";
}  // namespace reject_reason

// A Skipped reason besides the RejectReason values: the file is already in
// the box.
namespace skip_reason {
inline constexpr std::string_view kDuplicate = "duplicate";
}  // namespace skip_reason

// Where a job's or box file's bytes come from: a job file's "origin", and
// by name Job.Source and BoxFile.Source.
enum class FileSource { Local, SharePoint };
std::string_view FileSourceName(FileSource s);
// The source of that name (exact, case-sensitive), if there is one.
std::optional<FileSource> FileSourceNamed(std::string_view name);

// The service's sign-in mode (Status.AuthMode); empty while unknown.
namespace auth_mode {
inline constexpr std::string_view kEntra = "entra";
inline constexpr std::string_view kDev = "dev";
}  // namespace auth_mode

namespace event_type {
inline constexpr std::string_view kStatus = "status";
inline constexpr std::string_view kBoxes = "boxes";
inline constexpr std::string_view kNotice = "notice";
inline constexpr std::string_view kSignIn = "signin";
inline constexpr std::string_view kJob = "job";
inline constexpr std::string_view kJobGone = "job.gone";
inline constexpr std::string_view kTotals = "totals";
inline constexpr std::string_view kOffer = "offer";
inline constexpr std::string_view kOfferGone = "offer.gone";
}  // namespace event_type

}  // namespace zelvo::core
