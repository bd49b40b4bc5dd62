/*
 * Pins down the JSON form of the core records in both directions. The encoding tests build records
 * from two shared fixtures, turn them into ordered JSON values with ToJSON and compare the encoded
 * text byte for byte, so member order, nulls and number format all count. The decoding tests parse
 * text, run FromJSON over a record that already holds values, and check what was replaced, what
 * was kept and what was refused. The fixtures and their expected texts are written by hand as
 * pairs, so a change to one needs the same change in the other.
 */
#include "core/records_json.h"

#include <gtest/gtest.h>

#include "core/error.h"
#include "support/core_matchers.h"
#include "support/matchers.h"

namespace zelvo::core {
namespace {

// A text that does not parse is reported as a non-fatal failure naming the text, and a default
// Time is returned, so the calling test runs on and may then show further mismatches that stem
// from the same bad literal.
Time T(const char* text) {
  auto t = Time::Parse(text);
  EXPECT_OK(t) << text;
  return t ? *t : Time();
}

// SharedAt, the counts and the manifest version are not set here, so they show how defaults are
// written. The expiry has the fraction .250 while the expected text has .25, which pins that
// trailing zeros are dropped and the +02:00 offset is kept.
Box unsharedBox() {
  return Box{.ID = "b1",
             .Status = "open",
             .RecipientEmail = "ontvanger@voorbeeld.nl",
             .ExpiresAt = T("2024-06-01T12:00:00.250+02:00"),
             .CreatedAt = T("2024-05-01T09:30:00Z"),
             .Key = "present"};
}
// Only the members, without the enclosing braces: the plain box case adds both, while the detail
// cases append description, files and readyToShare before closing the object. This also pins that
// a detail writes the box members first.
const char* const kUnsharedBox =
    R"("id":"b1","status":"open","recipientEmail":"ontvanger@voorbeeld.nl",)"
    R"("expiresAt":"2024-06-01T12:00:00.25+02:00","createdAt":"2024-05-01T09:30:00Z","sharedAt":null,)"
    R"("fileCount":0,"totalBytes":0,"manifestVersion":0,"key":"present")";

Job waitingJob() {
  return Job{.ID = "f1",
             .BoxID = "b1",
             .Name = "rapport.pdf",
             .Size = 10485760,
             .SentBytes = 4194304,
             .Source = "local",
             .Path = "/home/an/rapport.pdf",
             .State = JobState::Waiting,
             .Wait = "offline",
             .Error = Error{"offline", "Geen verbinding met de server.", true},
             .AddedAt = T("2024-05-01T09:31:02.5Z")};
}
// A complete object, braces included, because it serves twice: as the expected encoding of
// waitingJob() and as the input that the round-trip test decodes.
const char* const kWaitingJob =
    R"({"id":"f1","boxId":"b1","name":"rapport.pdf","size":10485760,"sentBytes":4194304,"source":"local",)"
    R"("path":"/home/an/rapport.pdf","state":"waiting","wait":"offline",)"
    R"("error":{"code":"offline","message":"Geen verbinding met de server.","retryable":true},)"
    R"("addedAt":"2024-05-01T09:31:02.5Z"})";

// The exact text the page receives for each record.
TEST(CoreJSON, ExactText) {
  Box shared = unsharedBox();
  shared.Status = "shared";
  // Nine decimals, so a loss of precision below a microsecond would change the text.
  shared.SharedAt = T("2024-05-02T08:00:00.123456789Z");
  shared.FileCount = 2;
  shared.TotalBytes = 12345;
  shared.ManifestVersion = 3;
  shared.Key = "unknown";

  BoxDetail emptyDetail;
  // Assigns only the Box part of the detail. Description, Files and ReadyToShare keep their
  // defaults, which is what the empty case is about.
  static_cast<Box&>(emptyDetail) = unsharedBox();

  BoxDetail fullDetail;
  static_cast<Box&>(fullDetail) = unsharedBox();
  // The quotes must come out as \" in the encoded string.
  fullDetail.Description = "Voor \"jou\"";
  // The two files cover both sides of the optional time: the first writes its timestamp, the
  // second has std::nullopt and must still write "modified":null. Empty strings are likewise
  // written as "" and not left out.
  fullDetail.Files = {
      BoxFile{"f1", "rapport.pdf", 10, "local", T("2024-04-30T17:00:00+02:00"), "uploading", "f1"},
      BoxFile{"f2", "", 5, "sharepoint", std::nullopt, "unlisted", ""},
  };
  fullDetail.ReadyToShare = true;

  // Differs from the waiting job in what an absent value looks like: an empty Wait stays a string,
  // "", while a reset Error becomes null.
  Job plainJob = waitingJob();
  plainJob.State = JobState::Queued;
  plainJob.Wait = "";
  plainJob.Error.reset();

  // The box limit, 10737418240, does not fit in 32 bits, so a narrowing anywhere on the way to the
  // text would show here.
  Status signedIn{.Version = "0.1.2",
                  .ServerURL = "https://zelvo.example:8443",
                  .ServerLocked = true,
                  .AuthMode = "entra",
                  .Online = true,
                  .ConnectError = Error{"server", "De server gaf een fout.", true},
                  .Account = Account{"an@voorbeeld.nl", "An de Vries", "t-1"},
                  .Graph = "ok",
                  .Files = "granted",
                  .Limits = Limits{4194304, 1073741824, 10737418240, 30}};

  // The value is already converted when the table is built, which lets records of unrelated types
  // share one table and one loop.
  struct Case {
    const char* name;
    json::Ordered value;
    std::string text;
  };
  // Besides filled records the table holds default ones, because the page gets every member either
  // way: empty lists are [] and not null, a default Job has the state "queued", and an unset time
  // is written as 0001-01-01T00:00:00Z. The Event cases check that the payload record is nested
  // under "data" in its own full form.
  const Case cases[] = {
      {"error", ToJSON(Error{"offline", "Geen verbinding met de server.", true}),
       R"({"code":"offline","message":"Geen verbinding met de server.","retryable":true})"},
      {"status signed out", ToJSON(Status{.Version = "0.1.2", .Graph = "none", .Files = "unknown"}),
       R"({"version":"0.1.2","serverUrl":"","serverLocked":false,"authMode":"","online":false,)"
       R"("connectError":null,"account":null,"graph":"none","files":"unknown",)"
       R"("limits":{"chunkSize":0,"maxFileBytes":0,"maxBoxBytes":0,"maxExpiryDays":0}})"},
      {"status signed in", ToJSON(signedIn),
       R"({"version":"0.1.2","serverUrl":"https://zelvo.example:8443","serverLocked":true,"authMode":"entra",)"
       R"("online":true,"connectError":{"code":"server","message":"De server gaf een fout.","retryable":true},)"
       R"("account":{"email":"an@voorbeeld.nl","name":"An de Vries","tenantId":"t-1"},"graph":"ok",)"
       R"("files":"granted","limits":{"chunkSize":4194304,"maxFileBytes":1073741824,)"
       R"("maxBoxBytes":10737418240,"maxExpiryDays":30}})"},
      {"box never shared", ToJSON(unsharedBox()), std::string("{") + kUnsharedBox + "}"},
      {"box shared", ToJSON(shared),
       R"({"id":"b1","status":"shared","recipientEmail":"ontvanger@voorbeeld.nl",)"
       R"("expiresAt":"2024-06-01T12:00:00.25+02:00","createdAt":"2024-05-01T09:30:00Z",)"
       R"("sharedAt":"2024-05-02T08:00:00.123456789Z","fileCount":2,"totalBytes":12345,"manifestVersion":3,)"
       R"("key":"unknown"})"},
      {"box detail empty", ToJSON(emptyDetail),
       std::string("{") + kUnsharedBox + R"(,"description":"","files":[],"readyToShare":false})"},
      {"box detail with files", ToJSON(fullDetail),
       std::string("{") + kUnsharedBox +
           R"(,"description":"Voor \"jou\"","files":[)"
           R"({"fileId":"f1","name":"rapport.pdf","size":10,"source":"local",)"
           R"("modified":"2024-04-30T17:00:00+02:00","state":"uploading","jobId":"f1"},)"
           R"({"fileId":"f2","name":"","size":5,"source":"sharepoint","modified":null,"state":"unlisted",)"
           R"("jobId":""}],"readyToShare":true})"},
      {"new box", ToJSON(NewBox{"a@b.nl", T("2024-06-01T00:00:00Z"), ""}),
       R"({"recipientEmail":"a@b.nl","expiresAt":"2024-06-01T00:00:00Z","description":""})"},
      {"job waiting", ToJSON(waitingJob()), kWaitingJob},
      {"job without error", ToJSON(plainJob),
       R"({"id":"f1","boxId":"b1","name":"rapport.pdf","size":10485760,"sentBytes":4194304,"source":"local",)"
       R"("path":"/home/an/rapport.pdf","state":"queued","wait":"","error":null,)"
       R"("addedAt":"2024-05-01T09:31:02.5Z"})"},
      {"job gone", ToJSON(JobGone{"f1", "b1", true}), R"({"id":"f1","boxId":"b1","done":true})"},
      {"totals", ToJSON(Totals{1, 2, 3, 4, 5, 6, 7}),
       R"({"active":1,"waiting":2,"paused":3,"failed":4,"sentBytes":5,"totalBytes":6,"bytesPerSecond":7})"},
      {"offer without items", ToJSON(Offer{"o1", "sharepoint", "durizud", false, {}, T("2024-05-01T09:30:00Z")}),
       R"({"id":"o1","kind":"sharepoint","origin":"durizud","described":false,"items":[],)"
       R"("receivedAt":"2024-05-01T09:30:00Z"})"},
      {"offer with items",
       ToJSON(Offer{"o2", "local", "drop", true,
                    {OfferItem{0, "a.txt", 3, "/tmp/a.txt", ""}, OfferItem{1, "map", 0, "/tmp/map", "folder"}},
                    T("2024-05-01T09:30:00Z")}),
       R"({"id":"o2","kind":"local","origin":"drop","described":true,"items":[)"
       R"({"index":0,"name":"a.txt","size":3,"path":"/tmp/a.txt","reject":""},)"
       R"({"index":1,"name":"map","size":0,"path":"/tmp/map","reject":"folder"}],)"
       R"("receivedAt":"2024-05-01T09:30:00Z"})"},
      {"offer gone", ToJSON(OfferGone{"o1"}), R"({"id":"o1"})"},
      {"add result empty", ToJSON(AddResult{}), R"({"added":0,"restarted":0,"skipped":[],"jobs":[]})"},
      {"add result", ToJSON(AddResult{1, 0, {Skipped{"a.txt", "duplicate"}}, {Job{}}}),
       R"({"added":1,"restarted":0,"skipped":[{"name":"a.txt","reason":"duplicate"}],"jobs":[)"
       R"({"id":"","boxId":"","name":"","size":0,"sentBytes":0,"source":"","path":"","state":"queued","wait":"",)"
       R"("error":null,"addedAt":"0001-01-01T00:00:00Z"}]})"},
      {"key cleanup empty", ToJSON(KeyCleanup{}), R"({"removed":0,"failed":0,"sharedWithKey":[]})"},
      {"key cleanup", ToJSON(KeyCleanup{2, 1, {"b1", "b2"}}), R"({"removed":2,"failed":1,"sharedWithKey":["b1","b2"]})"},
      {"sign-in browser", ToJSON(SignInProgress{"browser", std::nullopt}), R"({"phase":"browser","error":null})"},
      {"sign-in failed", ToJSON(SignInProgress{"failed", Error{"signin_failed", "Inloggen is mislukt.", false}}),
       R"({"phase":"failed","error":{"code":"signin_failed","message":"Inloggen is mislukt.","retryable":false}})"},
      {"notice", ToJSON(Notice{"warning", "", "Let op."}), R"({"level":"warning","code":"","message":"Let op."})"},
      {"box change of the list", ToJSON(BoxChange{}), R"({"boxId":""})"},
      {"event", ToJSON(Event{"job.gone", T("2024-05-01T09:30:00.1Z"), JobGone{"f1", "b1", false}}),
       R"({"type":"job.gone","time":"2024-05-01T09:30:00.1Z","data":{"id":"f1","boxId":"b1","done":false}})"},
      {"event with status", ToJSON(Event{"status", T("2024-05-01T09:30:00Z"), Status{}}),
       R"({"type":"status","time":"2024-05-01T09:30:00Z","data":{"version":"","serverUrl":"",)"
       R"("serverLocked":false,"authMode":"","online":false,"connectError":null,"account":null,"graph":"",)"
       R"("files":"","limits":{"chunkSize":0,"maxFileBytes":0,"maxBoxBytes":0,"maxExpiryDays":0}}})"},
      {"empty list", ToJSON(std::vector<Box>{}), "[]"},
      {"list", ToJSON(std::vector<OfferGone>{{"a"}, {"b"}}), R"([{"id":"a"},{"id":"b"}])"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(json::Encode(c.value), c.text);
  }
}

TEST(CoreJSON, ErrorNeverShowsItsCause) {
  // The inner error carries a recognisable word, abc123, that must not reach the page; only the
  // code, the message and the retryable flag may.
  Err e = MakeError(code::kInternal, "Er ging iets mis.", false, Err::New("token abc123 geweigerd"));
  Job j = waitingJob();
  // The extra Wrap layer makes ErrorRecord look through an added context to find the coded error
  // beneath it.
  j.Error = ErrorRecord(Wrap("stap", e));
  // Without this check an empty Error would be encoded as null, and the search for the secret word
  // would pass without proving anything.
  ASSERT_TRUE(j.Error);
  std::string text = json::Encode(ToJSON(j));
  EXPECT_EQ(text.find("abc123"), std::string::npos) << text;
  EXPECT_EQ(json::Encode(ToJSON(*AsError(e))), R"({"code":"internal","message":"Er ging iets mis.","retryable":false})");
}

// Decodes the text into the caller's record and encodes that record again. The caller keeps `out`,
// so it can compare the fields as well as the text. Unparsable text gives "" after a recorded
// failure; if only the decoding fails, whatever `out` then holds is still encoded, so the caller's
// comparison shows how far it got.
template <class T>
std::string reencode(const std::string& text, T& out) {
  auto v = json::Parse(text);
  EXPECT_OK(v) << text;
  if (!v) return "";
  Err err = FromJSON(*v, out);
  EXPECT_OK(err);
  return json::Encode(ToJSON(out));
}

// What is written reads back to the same record, offsets included.
TEST(CoreJSON, DecodeRoundTrips) {
  {
    Job in = waitingJob(), out;
    EXPECT_EQ(reencode(kWaitingJob, out), kWaitingJob);
    EXPECT_EQ(out, in);
  }
  {
    Job in = waitingJob(), out;
    in.Error.reset();
    // A non-UTC offset with a microsecond fraction. Identical then asks for the same written time
    // back, not merely the same instant, such as 09:31:02.000001Z.
    in.AddedAt = T("2024-05-01T11:31:02.000001+02:00");
    std::string text = json::Encode(ToJSON(in));
    EXPECT_EQ(reencode(text, out), text);
    // This holds because `out` starts without an error: a null member leaves the field alone and
    // does not clear it, as DecodeJobError shows.
    EXPECT_FALSE(out.Error);
    EXPECT_TRUE(out.AddedAt.Identical(in.AddedAt));
  }
  {
    Account in{"an@voorbeeld.nl", "An de Vries", "t-1"}, out;
    std::string text = json::Encode(ToJSON(in));
    EXPECT_EQ(reencode(text, out), text);
    EXPECT_EQ(out, in);
  }
  {
    // `out` starts with a different value in each field, so a member that the decoder skipped
    // would stay visible as "x", "y" or true.
    Error in{"version_conflict", "Het pakket is intussen gewijzigd.", false}, out{"x", "y", true};
    std::string text = json::Encode(ToJSON(in));
    EXPECT_EQ(reencode(text, out), text);
    EXPECT_EQ(out, in);
  }
  {
    NewBox in{"a@b.nl", T("2024-06-01T23:59:59.5-05:00"), "Foto's"}, out;
    std::string text = json::Encode(ToJSON(in));
    EXPECT_EQ(reencode(text, out), text);
    EXPECT_TRUE(out.ExpiresAt.Identical(in.ExpiresAt));
  }
}

// A NewBox as the page sends it: names in any letter case, null or missing
// members leave the field, wrong types and bad timestamps are refused.
TEST(CoreJSON, DecodeNewBox) {
  // The three expected strings are left empty in the refused cases, where they are not compared.
  struct Case {
    const char* text;
    bool ok;
    std::string recipient;
    std::string expires;
    std::string description;
  };
  // A member that is left out keeps "prior", as the description does in the second case. Unknown
  // members such as "extra" are no error. The refused texts are all valid JSON, so the refusal has
  // to come from FromJSON and not from the parser.
  const Case cases[] = {
      {R"({"recipientEmail":"a@b.nl","expiresAt":"2024-06-01T12:00:00.5+02:00","description":"d"})", true, "a@b.nl",
       "2024-06-01T12:00:00.5+02:00", "d"},
      {R"({"RECIPIENTEMAIL":"a@b.nl","ExpiresAt":"2024-06-01T10:00:00Z"})", true, "a@b.nl", "2024-06-01T10:00:00Z",
       "prior"},
      {R"({"recipientEmail":null,"expiresAt":null,"description":null,"extra":1})", true, "prior@x.nl",
       "2024-01-01T00:00:00Z", "prior"},
      {R"({"expiresAt":"morgen"})", false},
      {R"({"expiresAt":1717243200})", false},
      {R"({"recipientEmail":["a@b.nl"]})", false},
      {R"({"description":false})", false},
      {R"(["a@b.nl"])", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto v = json::Parse(c.text);
    ASSERT_OK(v);
    // Recognisable starting values, so that a kept field can be told from one that was emptied.
    NewBox nb{"prior@x.nl", T("2024-01-01T00:00:00Z"), "prior"};
    Err err = FromJSON(*v, nb);
    EXPECT_EQ(!err, c.ok) << err.Text();
    // After a refusal nothing is claimed about the fields, which may have been partly filled. A
    // case that should have passed but failed is skipped too, since its failure is already
    // recorded.
    if (!c.ok || err) continue;
    EXPECT_EQ(nb.RecipientEmail, c.recipient);
    EXPECT_EQ(nb.ExpiresAt.Format(), c.expires);
    EXPECT_EQ(nb.Description, c.description);
  }
}

// Every job state by the name the page and the command line know; other
// names, another letter case and other types are refused and leave the
// state as it was.
TEST(CoreJSON, JobStateNames) {
  // Written out by hand, so a new JobState is covered only once it gets a row here.
  const std::pair<JobState, const char*> names[] = {
      {JobState::Queued, "queued"},   {JobState::Verifying, "verifying"}, {JobState::Uploading, "uploading"},
      {JobState::Finishing, "finishing"}, {JobState::Waiting, "waiting"}, {JobState::Paused, "paused"},
      {JobState::Failed, "failed"},   {JobState::Done, "done"},
  };
  for (const auto& [state, name] : names) {
    SCOPED_TRACE(name);
    EXPECT_EQ(JobStateName(state), name);
    EXPECT_EQ(JobStateNamed(name), state);
    Job j = waitingJob(), out;
    j.State = state;
    const std::string text = json::Encode(ToJSON(j));
    // Searches for the name together with its key, so the same word elsewhere in the job cannot
    // satisfy the check.
    EXPECT_NE(text.find(std::string(R"("state":")") + name + R"(")"), std::string::npos) << text;
    EXPECT_EQ(reencode(text, out), text);
    EXPECT_EQ(out.State, state);
  }
  // The message names the field first and then the reason. An unknown name is quoted at the end,
  // so the empty name leaves a message that ends in a space; a number fails earlier, on its type.
  const std::pair<const char*, const char*> refused[] = {
      {R"({"state":"Paused"})", R"(veld "state": onbekende toestand van een upload: Paused)"},
      {R"({"state":"gone"})", R"(veld "state": onbekende toestand van een upload: gone)"},
      {R"({"state":""})", R"(veld "state": onbekende toestand van een upload: )"},
      {R"({"state":3})", R"(veld "state": json: onverwacht type)"},
  };
  for (const auto& [text, why] : refused) {
    SCOPED_TRACE(text);
    auto v = json::Parse(text);
    ASSERT_OK(v);
    Job j;
    // Not the default state, which is Queued: a decoder that reset the field before refusing would
    // be caught.
    j.State = JobState::Uploading;
    EXPECT_THAT(FromJSON(*v, j), testing::ErrText(why));
    EXPECT_EQ(j.State, JobState::Uploading);
  }
  EXPECT_EQ(JobStateNamed("Done"), std::nullopt);
}

// The sources of a job's bytes by the names job files and the page use.
TEST(CoreJSON, FileSourceNames) {
  EXPECT_EQ(FileSourceName(FileSource::Local), "local");
  EXPECT_EQ(FileSourceName(FileSource::SharePoint), "sharepoint");
  EXPECT_EQ(FileSourceNamed("local"), FileSource::Local);
  EXPECT_EQ(FileSourceNamed("sharepoint"), FileSource::SharePoint);
  // Matching is exact, as for job states: "Local" and the empty name give no source instead of a
  // default one.
  for (const char* name : {"", "Local", "SharePoint", "drive"}) EXPECT_EQ(FileSourceNamed(name), std::nullopt) << name;
}

// The nested error is replaced as a whole, not merged. With {"Code":"busy"} the message becomes ""
// and retryable false, although the prior error had a message and true. Only null keeps the prior
// error. Letter case is ignored for the inner names as well.
TEST(CoreJSON, DecodeJobError) {
  struct Case {
    const char* text;
    bool ok;
    std::optional<Error> error;
  };
  const Error prior{"offline", "Geen verbinding met de server.", true};
  // The last case has no error member at all: a wrong type in another field, here size, must fail
  // the whole job.
  const Case cases[] = {
      {R"({"error":null})", true, prior},
      {R"({"error":{"code":"source_missing","message":"Weg.","retryable":false}})", true,
       Error{"source_missing", "Weg.", false}},
      {R"({"Error":{"Code":"busy"}})", true, Error{"busy", "", false}},
      {R"({"error":"kapot"})", false, std::nullopt},
      {R"({"error":{"retryable":"ja"}})", false, std::nullopt},
      {R"({"size":"groot"})", false, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto v = json::Parse(c.text);
    ASSERT_OK(v);
    Job j;
    j.Error = prior;
    Err err = FromJSON(*v, j);
    EXPECT_EQ(!err, c.ok) << err.Text();
    if (c.ok) {
      EXPECT_EQ(j.Error, c.error);
    }
  }
}

}  // namespace
}  // namespace zelvo::core
