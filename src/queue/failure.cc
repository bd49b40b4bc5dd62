/*
 * Turns an error met during an upload into an Outcome: wait for a reason, fail with a text for the
 * user, treat the box as gone, or stop as cancelled. classify decides this by a chain of tests in
 * which the first match wins, so their order is part of the rules. sourceError gives errors from
 * reading the file a code beforehand, which classify then passes through. Codes get their texts
 * from failureMessage, so one code reads the same wherever it arises.
 */
#include "queue/failure.h"

#include <algorithm>
#include <cerrno>
#include <string>

#include "api/error.h"
#include "base/build_settings.h"
#include "base/context.h"
#include "base/files.h"
#include "core/error.h"
#include "queue/source.h"

namespace zelvo::queue {

const Err ErrBoxGone = Err::New("queue: het pakket is er niet meer of is niet meer open");

namespace {

namespace code = core::code;

// Kept out of kMessages because the text is joined at run time. Being static, it outlives the view
// that failureMessage returns.
const std::string& notAdmittedMessage() {
  static const std::string m = "Je organisatie is nog niet aangesloten op Zelvo. Er kan nu niets worden geüpload. Kijk op " +
                               std::string(build::kPublicWebURL) + " of neem contact op met je eigen beheerder.";
  return m;
}

constexpr std::pair<std::string_view, std::string_view> kMessages[] = {
    {code::kSourceMissing, "Het bestand staat niet meer op die plek."},
    {code::kSourceChanged,
     "Het bestand is gewijzigd sinds de upload begon. Upload het opnieuw of verwijder het uit het pakket."},
    {code::kSourceUnreadable, "Het bestand kan niet worden gelezen."},
    {code::kUploadFailed, "De opslag weigert de upload. Probeer het opnieuw."},
    {code::kLimitExceeded, "De limiet van de server is bereikt."},
    {code::kTenantBlocked,
     "Je organisatie is door de aanbieder geblokkeerd. Er kan nu niets worden geüpload. Neem contact op met Korvane."},
    {code::kClientOutdated,
     "Deze versie van Zelvo is te oud voor deze server. Werk Zelvo bij en probeer het daarna opnieuw."},
    {code::kVolumeExceeded,
     "Het verzendvolume van je organisatie voor deze maand is bereikt. Vanaf de eerste dag van de volgende maand kun "
     "je deze upload hervatten. Neem contact op met je beheerder."},
    {code::kServer, "De server gaf een fout. Probeer het later opnieuw."},
    {code::kInternal, "Er ging iets mis bij het uploaden."},
};

template <typename T, typename U>
bool oneOf(const T& c, std::initializer_list<U> codes) {
  return std::ranges::find(codes, c) != codes.end();
}

Outcome gone() { return {Outcome::Kind::Gone, {}, {}}; }
Outcome wait(std::string_view reason) { return {Outcome::Kind::Wait, std::string(reason), {}}; }
Outcome fail(Err e) { return {Outcome::Kind::Failure, {}, std::move(e)}; }

}  // namespace

std::string_view failureMessage(std::string_view c) {
  if (c == code::kTenantNotAdmitted) return notAdmittedMessage();
  for (const auto& [k, m] : kMessages) {
    if (k == c) return m;
  }
  // A code without a text gets the one for kInternal. That entry must stay in kMessages, or this
  // call would recurse without end.
  return failureMessage(code::kInternal);
}

Err failure(std::string_view c) {
  // The flag follows from the code alone: kServer gives true, kLimitExceeded false. A code without
  // a text of its own still keeps its code in the error.
  const bool retryable = oneOf(c, {code::kUploadFailed, code::kSourceUnreadable, code::kServer});
  return core::MakeError(c, std::string(failureMessage(c)), retryable);
}

// No descriptor left, in the process or the system: any local program can
// bring that about (by holding connections to one of our listeners), and
// it passes, so it says nothing about the file or the service.
namespace {
bool outOfDescriptors(const Err& err) {
  const fs::PathError* p = As<fs::PathError>(err);
  return p && (p->errnum == EMFILE || p->errnum == ENFILE);
}
}  // namespace

Outcome classify(const Err& err) {
  // Comes first, so that a cancelled run is not recorded as a failure, whatever else the error
  // carries.
  if (IsContextErr(err)) return {Outcome::Kind::Cancelled, {}, {}};
  // Must precede the core errors: once sourceError has wrapped such an error as kSourceUnreadable,
  // that branch would fail the job.
  if (outOfDescriptors(err)) return wait(core::wait_reason::kOffline);
  if (Is(err, ErrBoxGone)) return gone();
  if (Is(err, ErrSourceChanged)) return fail(failure(code::kSourceChanged));

  if (const core::Error* e = core::AsError(err)) {
    const std::string& c = e->Code;
    if (oneOf(c, {code::kOffline, code::kRateLimited})) return wait(core::wait_reason::kOffline);
    // A key store error never fails the job; its Retryable flag only picks which reason to wait
    // for.
    if (c == code::kKeyStore) return wait(e->Retryable ? core::wait_reason::kOffline : core::wait_reason::kGraph);
    if (oneOf(c, {code::kNotFound, code::kKeyMissing, code::kBoxNotOpen})) return gone();
    if (c == code::kFilesConsent) return wait(core::wait_reason::kFiles);
    if (oneOf(c, {code::kNotSignedIn, code::kSessionExpired})) return wait(core::wait_reason::kSignIn);
    if (c == code::kGraphInteraction) return wait(core::wait_reason::kGraph);
    // Already has a code and a text, such as kSourceMissing from sourceError, so it goes on
    // unchanged.
    return fail(err);
  }

  if (const api::Error* e = api::AsError(err)) {
    using api::ServiceCode;
    const ServiceCode a = e->Kind();
    // Before the transient test: storage that still refuses after the
    // run's own retries fails the job even when its last answer was a 503.
    if (e->Code == api::kUploadFailed && e->Status != 0) return fail(failure(code::kUploadFailed));
    // Tested before the statuses and codes below, which therefore only decide for errors that are
    // not transient.
    if (e->Transient()) return wait(core::wait_reason::kOffline);
    if (e->Status == 401) return wait(core::wait_reason::kSignIn);
    if (e->Status == 404 || a == ServiceCode::BoxNotOpen) return gone();
    // The job fails with the service's own reason, which the program
    // knows by the same code.
    if (oneOf(a, {ServiceCode::LimitExceeded, ServiceCode::TenantBlocked, ServiceCode::TenantNotAdmitted,
                  ServiceCode::VolumeExceeded})) {
      return fail(failure(e->Code));
    }
    // Either sign is enough: a 426 counts even when its code is not ClientOutdated.
    if (a == ServiceCode::ClientOutdated || e->Status == 426) return fail(failure(code::kClientOutdated));
    // These all become kUploadFailed, which failure marks as retryable, and the service's own code
    // is dropped.
    if (oneOf(a, {ServiceCode::Incomplete, ServiceCode::SizeMismatch, ServiceCode::FileConflict,
                  ServiceCode::UploadClosed, ServiceCode::InvalidParts, ServiceCode::InvalidUploadMode})) {
      return fail(failure(code::kUploadFailed));
    }
    return fail(failure(code::kServer));
  }

  return fail(core::MakeError(code::kInternal, std::string(failureMessage(code::kInternal)), false, err));
}

Err sourceError(const Err& err) {
  // Left as they are: no error, one that already has a code, and the two kinds that classify
  // recognises by itself. Wrapping a context error here could hide a cancellation behind a file
  // error.
  if (!err || core::AsError(err) || Is(err, ErrSourceChanged) || IsContextErr(err)) return err;
  if (Is(err, fs::ErrNotExist)) return failure(code::kSourceMissing);
  // The original error goes along as the cause, so that classify can still look for a PathError
  // with EMFILE or ENFILE beneath it.
  return core::MakeError(code::kSourceUnreadable, std::string(failureMessage(code::kSourceUnreadable)), false, err);
}

// One code stands for both cases the text names, a box that no longer exists and one that is no
// longer open, since a Gone outcome does not tell them apart.
core::Notice goneNotice() {
  return {std::string(core::notice_level::kWarning), std::string(code::kBoxNotOpen),
          "Een upload is gestopt: het pakket bestaat niet meer of is niet meer open."};
}

}  // namespace zelvo::queue
