/*
 * Checks how the upload queue turns errors into decisions and how it paces its retries. Tables of
 * hand-built errors go through failure, sourceError and classify, and the results are compared by
 * outcome kind, wait reason, code, message and retryable flag. The retry tests bound the delays of
 * retryDelay, count the calls withRetry makes, and end contexts to see a wait stop early. No
 * service is involved, and apart from two LocalSource calls that must fail, no file is opened.
 */
#include "queue/failure.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "api/error.h"
#include "base/build_settings.h"
#include "base/context.h"
#include "base/files.h"
#include "core/error.h"
#include "queue/local_source.h"
#include "queue/retry.h"
#include "queue/source.h"
#include "support/matchers.h"

namespace zelvo::queue {
namespace {

using namespace std::chrono_literals;
using zelvo::testing::IsErr;
using Kind = Outcome::Kind;

// A service failure as the service client reports it.
Err apiErr(int status, std::string code, Duration retryAfter = {}) {
  // Built first because the next statement moves code away, after which its content can't be
  // relied on.
  std::string text = "api: " + code;
  // Status 0 stands for a request that got no HTTP answer, as the cases "no answer" and "storage
  // never reached" use it.
  return Err::WithPayload(api::Error{.Status = status, .Code = std::move(code), .RetryAfter = retryAfter},
                          std::move(text));
}

// A core error with a fixed text that no failure message uses. The cause is empty by default;
// giving one places a service error beneath the core error, to test which of the two decides.
Err coreErr(std::string_view code, bool retryable = false, Err cause = {}) {
  return core::MakeError(code, "Bericht.", retryable, std::move(cause));
}

// failure builds its record from the code alone. A code it doesn't know keeps its own name but
// gets the text of "internal" and is not retryable.
TEST(Failure, MessagesAndRetryable) {
  struct Case {
    const char* code;
    // A std::string, not a const char*, because one message is put together at run time from the
    // public web address.
    std::string message;
    bool retryable;
  };
  const Case cases[] = {
      {"source_missing", "Het bestand staat niet meer op die plek.", false},
      {"source_changed",
       "Het bestand is gewijzigd sinds de upload begon. Upload het opnieuw of verwijder het uit het pakket.", false},
      {"source_unreadable", "Het bestand kan niet worden gelezen.", true},
      {"upload_failed", "De opslag weigert de upload. Probeer het opnieuw.", true},
      {"limit_exceeded", "De limiet van de server is bereikt.", false},
      {"tenant_blocked",
       "Je organisatie is door de aanbieder geblokkeerd. Er kan nu niets worden geüpload. Neem contact op met Korvane.",
       false},
      {"tenant_not_admitted",
       "Je organisatie is nog niet aangesloten op Zelvo. Er kan nu niets worden geüpload. Kijk op " +
           std::string(build::kPublicWebURL) + " of neem contact op met je eigen beheerder.",
       false},
      {"client_outdated",
       "Deze versie van Zelvo is te oud voor deze server. Werk Zelvo bij en probeer het daarna opnieuw.", false},
      {"volume_exceeded",
       "Het verzendvolume van je organisatie voor deze maand is bereikt. Vanaf de eerste dag van de volgende maand "
       "kun je deze upload hervatten. Neem contact op met je beheerder.",
       false},
      {"server", "De server gaf een fout. Probeer het later opnieuw.", true},
      {"internal", "Er ging iets mis bij het uploaden.", false},
      // A code outside the table, as a failed job read back from disk has it.
      {"key_unreadable", "Er ging iets mis bij het uploaden.", false},
  };
  for (const auto& c : cases) {
    Err e = failure(c.code);
    const core::Error* rec = core::AsError(e);
    // Must be an ASSERT: the next line dereferences rec.
    ASSERT_NE(rec, nullptr) << c.code;
    EXPECT_EQ(*rec, (core::Error{c.code, c.message, c.retryable})) << c.code;
    // With only a code to go on there is no underlying error, so unwrapping gives the empty Err.
    EXPECT_OK(e.Unwrap()) << c.code;
  }
}

TEST(Failure, Classify) {
  // Both errors are named because the checks after the loop compare a result with the same error
  // that was classified.
  const Err plain = Err::New("iets onverwachts");
  const Err keyUnreadable = coreErr("key_unreadable");
  struct Case {
    const char* name;
    Err err;
    Kind kind;
    std::string detail = "";  // the wait reason, or the failure's code
    // Compared for failures only, so a Wait row leaves it false even where its error is retryable,
    // as "offline" does.
    bool retryable = false;
  };
  // The code alone doesn't settle the outcome. "upload_failed" with status 503 is a retryable
  // failure, but with status 0 it waits as "offline"; a 409 means Gone for "box_not_open" and
  // "upload_failed" for the other 409 codes listed. The outer core error wins over its cause: a
  // 404 alone gives Gone, beneath "offline" it still waits.
  const Case cases[] = {
      {"cancelled", Wrap("blok versturen", Canceled), Kind::Cancelled},
      {"deadline", DeadlineExceeded, Kind::Cancelled},
      {"box gone", Wrap("pakketsleutel", ErrBoxGone), Kind::Gone},
      {"source changed", Wrap("blok lezen", ErrSourceChanged), Kind::Failure, "source_changed"},
      // Out of descriptors is the process's state, which an outsider may
      // cause, not the file's: the job waits and is tried again.
      {"no descriptor left in the process", sourceError(fs::PathErr("open", "/x", EMFILE)), Kind::Wait, "offline"},
      {"no descriptor left in the system", sourceError(fs::PathErr("open", "/x", ENFILE)), Kind::Wait, "offline"},
      {"no read permission", sourceError(fs::PathErr("open", "/x", EACCES)), Kind::Failure, "source_unreadable"},
      {"offline", coreErr("offline", true), Kind::Wait, "offline"},
      {"rate limited", coreErr("rate_limited", true), Kind::Wait, "offline"},
      {"key store, retryable", coreErr("key_store", true), Kind::Wait, "offline"},
      {"key store, not retryable", coreErr("key_store", false), Kind::Wait, "graph"},
      {"not found", coreErr("not_found"), Kind::Gone},
      {"key missing", coreErr("key_missing"), Kind::Gone},
      {"box not open", coreErr("box_not_open"), Kind::Gone},
      {"files consent", coreErr("files_consent"), Kind::Wait, "files"},
      {"not signed in", coreErr("not_signed_in"), Kind::Wait, "signin"},
      {"session expired", coreErr("session_expired"), Kind::Wait, "signin"},
      {"graph interaction", coreErr("graph_interaction"), Kind::Wait, "graph"},
      {"other core error", keyUnreadable, Kind::Failure, "key_unreadable"},
      {"core error over a service 404", coreErr("offline", true, apiErr(404, "not_found")), Kind::Wait, "offline"},
      {"storage refused, last answer 503", apiErr(503, "upload_failed"), Kind::Failure, "upload_failed", true},
      {"storage never reached", apiErr(0, "upload_failed"), Kind::Wait, "offline"},
      {"no answer", apiErr(0, "network"), Kind::Wait, "offline"},
      {"408", apiErr(408, "http_408"), Kind::Wait, "offline"},
      {"429", apiErr(429, "rate_limited"), Kind::Wait, "offline"},
      {"503", apiErr(503, "http_503"), Kind::Wait, "offline"},
      {"401", apiErr(401, "unauthorized"), Kind::Wait, "signin"},
      {"404", apiErr(404, "not_found"), Kind::Gone},
      {"box not open from the service", apiErr(409, "box_not_open"), Kind::Gone},
      {"limit", apiErr(403, "limit_exceeded"), Kind::Failure, "limit_exceeded"},
      {"tenant blocked", apiErr(403, "tenant_blocked"), Kind::Failure, "tenant_blocked"},
      {"tenant not admitted", apiErr(403, "tenant_not_admitted"), Kind::Failure, "tenant_not_admitted"},
      {"volume", apiErr(403, "volume_exceeded"), Kind::Failure, "volume_exceeded"},
      {"client outdated", apiErr(400, "client_outdated"), Kind::Failure, "client_outdated"},
      {"426", apiErr(426, "http_426"), Kind::Failure, "client_outdated"},
      {"incomplete", apiErr(409, "incomplete"), Kind::Failure, "upload_failed", true},
      {"size mismatch", apiErr(409, "size_mismatch"), Kind::Failure, "upload_failed", true},
      {"file conflict", apiErr(409, "file_conflict"), Kind::Failure, "upload_failed", true},
      {"upload closed", apiErr(409, "upload_closed"), Kind::Failure, "upload_failed", true},
      {"invalid parts", apiErr(400, "invalid_parts"), Kind::Failure, "upload_failed", true},
      {"invalid upload mode", apiErr(400, "invalid_upload_mode"), Kind::Failure, "upload_failed", true},
      {"other service error", apiErr(400, "bad_request"), Kind::Failure, "server", true},
      {"anything else", Wrap("stap", plain), Kind::Failure, "internal"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Outcome o = classify(c.err);
    EXPECT_EQ(o.kind, c.kind);
    // Every kind but Wait must leave the wait reason empty, so a reason that slips into a failure
    // is caught here too.
    EXPECT_EQ(o.wait, c.kind == Kind::Wait ? c.detail : "");
    // Cancelled, Gone and Wait carry no error, so there is no record to compare below.
    if (c.kind != Kind::Failure) {
      EXPECT_OK(o.err);
      continue;
    }
    const core::Error* rec = core::AsError(o.err);
    ASSERT_NE(rec, nullptr);
    EXPECT_EQ(rec->Code, c.detail);
    EXPECT_EQ(rec->Retryable, c.retryable);
  }
  EXPECT_EQ(classify(keyUnreadable).err, keyUnreadable);  // that very error
  Outcome internal = classify(plain);
  // Unlike failure(code), the result still leads back to the original error, while its core record
  // holds the general text for the user.
  EXPECT_THAT(internal.err, IsErr(plain));
  EXPECT_EQ(core::AsError(internal.err)->Message, "Er ging iets mis bij het uploaden.");
}

// Errors that already have a meaning must pass sourceError unchanged, since classify tells them
// apart later: "files_consent" becomes a wait, ErrSourceChanged the failure "source_changed", and
// a wrapped Canceled stays a cancellation. File system errors become a core error with a source
// code.
TEST(Failure, SourceErrors) {
  const Err core = coreErr("files_consent");
  // Real errors from LocalSource, so the table covers what opening a file gives in practice. Both
  // results must have failed before error() is read below.
  auto missing = LocalSource("/nonexistent/zelvo/bestand.pdf");
  ASSERT_FALSE(missing);
  auto folder = LocalSource("/");
  ASSERT_FALSE(folder);

  struct Case {
    const char* name;
    Err err;
    std::string code;  // empty: returned unchanged
  };
  const Case cases[] = {
      {"none", {}, ""},
      {"core error", core, ""},
      {"changed", ErrSourceChanged, ""},
      {"cancelled", Wrap("lezen", Canceled), ""},
      {"missing file", missing.error(), "source_missing"},
      {"folder", folder.error(), "source_unreadable"},
      {"read error", fs::PathErr("read", "/x", EIO), "source_unreadable"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Err out = sourceError(c.err);
    if (c.code.empty()) {
      EXPECT_EQ(out, c.err);
      continue;
    }
    const core::Error* rec = core::AsError(out);
    ASSERT_NE(rec, nullptr);
    EXPECT_EQ(rec->Code, c.code);
    EXPECT_EQ(rec->Message, failureMessage(c.code));
    // Holds for "source_unreadable" too, although failure("source_unreadable") is retryable in the
    // first test: the flag depends on how the error arose, not on the code alone.
    EXPECT_FALSE(rec->Retryable);
    // A missing file keeps no cause; for the other codes the original error must still be found in
    // the result.
    if (c.code == "source_missing") {
      EXPECT_OK(out.Unwrap());
    } else {
      EXPECT_THAT(out, IsErr(c.err));
    }
  }
}

TEST(Failure, GoneNotice) {
  // The notice shares its code with the "box_not_open" error, but its text covers a box that no
  // longer exists as well.
  EXPECT_EQ(goneNotice(), (core::Notice{"warning", "box_not_open",
                                         "Een upload is gestopt: het pakket bestaat niet meer of is niet meer open."}));
}

// --- retries -----------------------------------------------------------------

TEST(Retry, Delays) {
  struct Case {
    const char* name;
    retryTiming t;
    int attempt;
    Duration retryAfter;
    // Bounds rather than one value, because a random part is added to the computed delay.
    Duration low, high;  // inclusive
  };
  const retryTiming def{};
  // The delay is the base doubled per attempt, held to the maximum, plus a jitter of at most one
  // base. With {10ms, 50ms}, attempt 2 gives 10 * 4 = 40 ms, so 40 to 50 ms; attempt 3 would give
  // 80, is capped at 50, and ends between 50 and 60 ms. A retry-after replaces all this and gets
  // no jitter, hence equal bounds. The huge base, 2^60, passes the int64 range after three
  // doublings, so the cap must apply before that.
  const Case cases[] = {
      {"attempt 0", def, 0, {}, 500ms, 1000ms},
      {"attempt 1", def, 1, {}, 1s, 1500ms},
      {"attempt 5", def, 5, {}, 16s, 16500ms},
      {"attempt 6 is capped", def, 6, {}, 30s, 30500ms},
      {"far attempts stay capped", def, 1000, {}, 30s, 30500ms},
      {"negative attempt as 0", def, -3, {}, 500ms, 1000ms},
      {"retry-after as given", def, 3, 2s, 2s, 2s},
      {"retry-after at most 120 s", def, 3, 300s, 120s, 120s},
      {"own tuning", {10ms, 50ms}, 2, {}, 40ms, 50ms},
      {"own tuning capped", {10ms, 50ms}, 3, {}, 50ms, 60ms},
      {"huge base does not overflow", {Duration(int64_t{1} << 60), 30s}, 16, {}, 30s,
       30s + Duration(int64_t{1} << 60)},
  };
  for (const auto& c : cases) {
    // Repeated because a single random draw could fall within the bounds by luck.
    for (int i = 0; i < 50; ++i) {
      Duration d = retryDelay(c.t, c.attempt, c.retryAfter);
      ASSERT_GE(d, c.low) << c.name;
      ASSERT_LE(d, c.high) << c.name;
    }
  }
  // The jitter varies.
  Duration first = retryDelay(def, 1, {});
  bool varied = false;
  // Stops at the first delay that differs; a hundred equal draws in a row mean there is no jitter.
  for (int i = 0; i < 100 && !varied; ++i) varied = retryDelay(def, 1, {}) != first;
  EXPECT_TRUE(varied);
}

TEST(Retry, WithRetryCountsCalls) {
  // Waits of about a nanosecond, so that six tries cost next to no time.
  const retryTiming fast{1ns, 1ns};
  struct Case {
    const char* name;
    std::function<Err(int)> answer;  // by call number from 1
    int calls;
    bool ok;
  };
  // Statuses 0, 429 and 503 are tried again, up to six calls in all, the first included. A 404 or
  // an error that isn't from the service ends it after one call.
  const Case cases[] = {
      {"transient every time", [](int) { return apiErr(503, "http_503"); }, 6, false},
      {"no answer every time", [](int) { return apiErr(0, "network"); }, 6, false},
      {"succeeds on the third", [](int n) { return n < 3 ? apiErr(429, "rate_limited") : Err(); }, 3, true},
      {"not transient", [](int) { return apiErr(404, "not_found"); }, 1, false},
      {"not a service error", [](int) { return Err::New("kapot"); }, 1, false},
      {"success", [](int) { return Err(); }, 1, true},
  };
  for (const auto& c : cases) {
    int calls = 0;
    Err last;
    // The lambda notes each answer in last on its way out, so the result can be compared with what
    // the final call returned.
    Err got = withRetry(Background(), fast, [&] { return last = c.answer(++calls); });
    EXPECT_EQ(calls, c.calls) << c.name;
    EXPECT_EQ(got, last) << c.name;  // the call's own last error
    EXPECT_EQ(!got, c.ok) << c.name;
  }
}

TEST(Retry, EndedContextEndsTheWait) {
  // With waits of an hour, a sleep that ignored its context would hang the test instead of passing
  // late.
  const retryTiming slow{1h, 1h};
  auto [ctx, cancel] = WithCancel(Background());
  cancel();
  EXPECT_EQ(sleep(ctx, slow, 1, {}), Canceled);
  int calls = 0;
  // The context is checked in the wait, not before the call: even with a cancelled context one
  // call is made, and the context's error then replaces the 503.
  EXPECT_EQ(withRetry(ctx, slow, [&] { ++calls; return apiErr(503, "http_503"); }), Canceled);
  EXPECT_EQ(calls, 1);

  auto [dctx, dcancel] = WithTimeout(Background(), 20ms);
  calls = 0;
  // The retry-after of 100 s is under the 120 s cap and so is used in full, far beyond the 20 ms
  // deadline. The deadline therefore ends the first wait, before a second call.
  EXPECT_EQ(withRetry(dctx, {}, [&] { ++calls; return apiErr(503, "http_503", 100s); }), DeadlineExceeded);
  EXPECT_EQ(calls, 1);
  // Comes after the checks, since cancelling earlier could end the wait with Canceled instead of
  // DeadlineExceeded.
  dcancel();

  // A wait that runs its full time returns no error.
  EXPECT_OK(sleep(Background(), {1ns, 1ns}, 0, {}));
}

}  // namespace
}  // namespace zelvo::queue
