/*
 * Checks how an error record (a code, a message for the user and a retry flag) travels inside an
 * Err: MakeError puts it in, Wrap adds context around it, and AsError, ErrorRecord and the
 * matchers find it again from the outside in. The remaining tests pin down fixed vocabularies: the
 * error codes, the origins that TrustedOrigin accepts and the type name that goes with each event
 * payload. The tests share no state and can run in any order.
 */
#include "core/error.h"

#include <gtest/gtest.h>

#include "base/context.h"
#include "core/core.h"  // the interface header must stand on its own
#include "core/enums.h"
#include "core/records.h"
#include "support/core_matchers.h"

namespace zelvo::core {
namespace {

using ::testing::Not;
using zelvo::testing::HasCode;
using zelvo::testing::HasCodeAndMessage;
using zelvo::testing::IsErr;

TEST(CoreError, TextIsCodeColonBlankMessage) {
  Err e = MakeError(code::kOffline, "Geen verbinding met de server.", true);
  EXPECT_EQ(e.Text(), "offline: Geen verbinding met de server.");
  // No cause was given, so there is nothing underneath and Unwrap yields an OK value.
  EXPECT_OK(e.Unwrap());
  ASSERT_NE(AsError(e), nullptr);
  EXPECT_EQ(*AsError(e), (Error{"offline", "Geen verbinding met de server.", true}));
}

TEST(CoreError, CauseStaysReachableThroughWrapping) {
  const Err boxGone = Err::New("queue: pakket bestaat niet meer");
  // The chain is now outer, rec, "taak toevoegen", boxGone. Both the record and the plain error at
  // the bottom must be found from outer.
  Err rec = MakeError(code::kNotFound, "Het pakket bestaat niet meer.", false, Wrap("taak toevoegen", boxGone));
  Err outer = Wrap("bestanden toevoegen", rec);

  EXPECT_THAT(outer, IsErr(boxGone));
  EXPECT_THAT(outer, IsErr(rec));
  // Unwrapping a record gives its cause with the added context; the record's own Text shows only
  // code and message.
  EXPECT_EQ(rec.Unwrap().Text(), "taak toevoegen: queue: pakket bestaat niet meer");
  EXPECT_THAT(outer, HasCodeAndMessage(code::kNotFound, "Het pakket bestaat niet meer."));

  // The copy that leaves the engine has the record's fields and nothing else.
  std::optional<Error> copy = ErrorRecord(outer);
  ASSERT_TRUE(copy);
  EXPECT_EQ(*copy, (Error{"not_found", "Het pakket bestaat niet meer.", false}));

  // Cancellation remains recognisable under the record.
  Err cancelled = MakeError(code::kOffline, "Afgebroken.", true, Canceled);
  EXPECT_TRUE(IsContextErr(Wrap("stap", cancelled)));
}

TEST(CoreError, NearestRecordWinsAndPlainErrorsCarryNone) {
  Err inner = MakeError(code::kServer, "De server gaf een fout.", true);
  // Two records in one chain: the search starts outside and stops at internal, so the server
  // record below it does not decide the code.
  Err outer = MakeError(code::kInternal, "Er ging iets mis.", false, Wrap("stap", inner));
  EXPECT_THAT(outer, HasCode(code::kInternal));
  EXPECT_THAT(Wrap("x", outer), HasCode(code::kInternal));

  EXPECT_EQ(AsError(Err::New("api: status 500")), nullptr);
  // An empty Err gives a null pointer too, so callers must test the result before reading fields.
  EXPECT_EQ(AsError(Err()), nullptr);
  EXPECT_FALSE(ErrorRecord(Wrap("stap", Err::New("kaal"))));
  // The text looks just like a record's, but a code comes only from a real record and is never
  // parsed out of the text.
  EXPECT_THAT(Err::New("offline: Geen verbinding met de server."), Not(HasCode(code::kOffline)));
  EXPECT_THAT(inner, Not(HasCode(code::kInternal)));
  EXPECT_THAT(inner, Not(HasCodeAndMessage(code::kServer, "Andere tekst.")));
}

TEST(CoreError, MakeFromRecordKeepsFieldsAndCause) {
  const Err cause = Err::New("oorzaak");
  Err e = MakeError(Error{"busy", "Even geduld.", true}, cause);
  EXPECT_EQ(e.Text(), "busy: Even geduld.");
  EXPECT_THAT(e, IsErr(cause));
  ASSERT_NE(AsError(e), nullptr);
  EXPECT_TRUE(AsError(e)->Retryable);
}

TEST(CoreCodes, ClosedList) {
  // Written out here, independently of the constants, to catch a misspelt one.
  const char* table[] = {
      "already_running", "box_not_open",     "busy",              "client_outdated",   "dev_refused",
      "files_consent",   "forbidden",        "graph_interaction", "internal",          "invalid_input",
      "invalid_durizud", "key_missing",      "key_store",         "key_unreadable",    "limit_exceeded",
      "mail_failed",     "not_found",        "not_ready",         "not_signed_in",     "offer_gone",
      "offline",         "rate_limited",     "recipient_changed", "region_required",   "secret_store",
      "server",          "server_invalid",   "session_expired",   "share_unconfirmed", "signin_cancelled",
      "signin_failed",   "source_changed",   "source_missing",    "source_unreadable", "tenant_blocked",
      "tenant_not_admitted", "upload_failed", "version_conflict", "volume_exceeded",
  };
  // The count catches a code added to AllCodes but not here; the loop below catches one that is
  // missing or spelt differently. A new code therefore needs a row in this table.
  EXPECT_EQ(AllCodes().size(), std::size(table));
  for (const char* c : table) EXPECT_TRUE(KnownCode(c)) << c;
  // Matching is exact: capitals, a trailing blank or a mere prefix such as "signin" make a code
  // unknown.
  for (const char* c : {"", "Offline", "offline ", "signin", "unknown", "zzz"}) EXPECT_FALSE(KnownCode(c)) << c;
}

TEST(CoreEnums, TrustedOrigin) {
  struct Case {
    const char* origin;
    bool trusted;
  };
  // Only the exact words "drop" and "dialog" give true. An empty, longer, shorter or differently
  // capitalised origin gives false.
  const Case cases[] = {
      {"drop", true},   {"dialog", true}, {"shell", false}, {"durizud", false}, {"", false},
      {"Drop", false},  {"DIALOG", false}, {"drop ", false}, {"dialogs", false}, {"dro", false},
  };
  for (const auto& c : cases) EXPECT_EQ(TrustedOrigin(c.origin), c.trusted) << '"' << c.origin << '"';
}

TEST(CoreEvents, TypeFollowsPayload) {
  struct Case {
    EventData data;
    const char* type;
  };
  // The payloads are default-constructed, so the name has to follow from the payload's type and
  // not from its field values.
  const Case cases[] = {
      {Status{}, "status"},   {BoxChange{}, "boxes"}, {Notice{}, "notice"},  {SignInProgress{}, "signin"},
      {Job{}, "job"},         {JobGone{}, "job.gone"}, {Totals{}, "totals"}, {Offer{}, "offer"},
      {OfferGone{}, "offer.gone"},
  };
  for (const auto& c : cases) EXPECT_EQ(EventTypeOf(c.data), c.type);
}

}  // namespace
}  // namespace zelvo::core
