// Boxes, box keys and manifests against the development service over HTTP.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include "boxes_fixture.h"
#include "engine/serverconn.h"
#include "support/core_matchers.h"
#include "support/matchers.h"
#include "engine_peer.h"

namespace zelvo::engine {
namespace {

using namespace std::chrono_literals;
using testing::BoxesTest;
using testing::EventRecorder;
using zelvo::testing::HasCode;
using zelvo::testing::HasCodeAndMessage;

// Fixture for the box tests: SetUp has the base make the service client and key store, then starts
// a signed-in engine with two options replaced, its transport and its clock. Both replacements
// capture this fixture, so the engine must be closed before the members below are destroyed; the
// base's TearDown does that.
class Boxes : public BoxesTest {
 protected:
  void SetUp() override {
    BoxesTest::SetUp();
    startEngine([this](Options& o) {
      // Loses the answer to the next create request once asked to: the
      // request itself reaches the service.
      o.HTTP = net::Intercept(net::NewCurlTransport(), [this](const Context& ctx, const net::Request& req,
                                                              net::Transport& inner) -> Result<net::Response> {
        // The request goes through before the flag is looked at, so the service has already acted
        // when the answer is dropped. Failing first would test a request that was not sent, which
        // is a different case.
        auto r = inner.RoundTrip(ctx, req);
        // The exchange comes last in the condition, so requests to other routes leave the flag
        // set. The first matching create clears it, and a repeat of that create gets its real
        // answer.
        if (req.method == "POST" && req.url.ends_with("/api/v1/boxes") && loseCreateAnswer.exchange(false)) {
          return Fail(net::ErrTransport);
        }
        return r;
      });
      o.Now = [this] { return now; };
    });
  }

  // Counts through the test's own key store, which shares the secret store with the engine, so
  // keys written or removed by the engine show up here.
  size_t storedKeys() { return keys->List(Background())->size(); }

  // The engine clock stands still, so that expiry limits can be hit exactly.
  const Time now = Time::Now();
  std::atomic<bool> loseCreateAnswer{false};
};

// Drives mutate through its three outcomes: success after conflicts, giving up, and no change. The
// callback plays the other device by storing a manifest between the engine's read and its store,
// so the engine's version is stale by the time it writes.
TEST_F(Boxes, MutateReadsAgainWhileTheManifestMovesOn) {
  core::Box b = newBox();
  // The callbacks below use this key by reference, so it may be wiped only after the last mutate
  // call.
  auto key = *keys->Get(Background(), b.ID);
  // Another device writes over every version we read, `elsewhere` times.
  int64_t theirs = 0;
  int calls = 0;
  // Builds a callback that interferes on its first `elsewhere` calls. That count is captured by
  // value because the parameter is gone once this lambda returns; the counters are shared by
  // reference so the test can read and reset them.
  auto change = [&](int elsewhere) {
    return [&, elsewhere](kistcrypto::Manifest& m) {
      if (++calls <= elsewhere) {
        // Copied before our own entry is added, so the other device's manifest does not contain
        // ons.txt. If ons.txt is in the final manifest, mutate put it there.
        kistcrypto::Manifest other = m;
        other.Files.push_back(entry(*NewUUID(), 1, "elders-" + std::to_string(calls)));
        auto sealed = kistcrypto::EncryptManifest(key, b.ID, other);
        auto v = side->PutManifest(Background(), b.ID,
                                   std::span(reinterpret_cast<const uint8_t*>(sealed->data()), sealed->size()), theirs);
        EXPECT_OK(v);
        // The next write from elsewhere must name the version it replaces. It starts at 0, for no
        // manifest yet, and goes from 1 to 5 over the five writes.
        theirs = *v;
      }
      m.Files.push_back(entry(*NewUUID(), 2, "ons.txt"));
      return true;
    };
  };

  auto m = peer(e).mutate(Background(), conn, b.ID, key, change(5));
  ASSERT_OK(m);
  // Calls 1 to 5 each lose to a write from elsewhere, which makes versions 1 to 5. Call 6 meets no
  // rival and is stored over version 5 as version 6.
  EXPECT_EQ(calls, 6);
  EXPECT_EQ(m->version, 6);
  // Our entry went onto the latest manifest, with all five written elsewhere.
  auto stored = peer(e).loadManifest(Background(), conn, b.ID, key);
  ASSERT_OK(stored);
  EXPECT_EQ(stored->version, 6);
  ASSERT_EQ(stored->manifest.Files.size(), 6u);
  EXPECT_EQ(stored->manifest.Files.back().Name, "ons.txt");

  // Refused six times in a row: six reads, six stores, then the conflict.
  calls = 0;
  // The first rule refuses every store with a conflict; the second just counts reads. With
  // change(0) nothing is written elsewhere, so the conflicts come from the rule alone.
  faults(R"([{"route":"manifest.put","status":412,"code":"version_conflict"},{"route":"manifest.get","delayMs":1}])");
  m = peer(e).mutate(Background(), conn, b.ID, key, change(0));
  EXPECT_THAT(ErrOf(m), HasCodeAndMessage("version_conflict",
                                           "De inhoudslijst wordt elders steeds gewijzigd. Open het pakket opnieuw."));
  // One callback run per attempt: the change is applied afresh to each manifest read, so a
  // callback has to tolerate being run several times.
  EXPECT_EQ(calls, 6);
  EXPECT_EQ(fired(), (std::vector<int64_t>{6, 6}));

  // No change: nothing is stored and the version read comes back.
  faults(R"([{"route":"manifest.put","delayMs":1}])");
  // Returning false tells mutate that there is nothing to store. The new rules have also replaced
  // the 412 rule, so a store would succeed and be counted.
  m = peer(e).mutate(Background(), conn, b.ID, key, [](kistcrypto::Manifest&) { return false; });
  ASSERT_OK(m);
  EXPECT_EQ(m->version, 6);
  EXPECT_EQ(fired(), (std::vector<int64_t>{0}));
  Wipe(key.data(), key.size());
}

TEST_F(Boxes, CreateBoxChecksItsInput) {
  const Duration day = 24h;
  struct Case {
    std::string recipient;
    Duration ahead;
    std::string message;  // empty: created
  } cases[] = {
      {"  Bob@Example.NL \t", 7 * day, ""},
      {"bob@example.nl", 30 * day, ""},  // exactly the service's maximum
      {"bob@example.nl", 30 * day + 1s, "De verloopdatum ligt te ver in de toekomst."},
      {"bob@example.nl", 0s, "De verloopdatum moet in de toekomst liggen."},
      {"bob@example.nl", -1s, "De verloopdatum moet in de toekomst liggen."},
      {"bob@examplenl", day, "Vul een geldig e-mailadres van de ontvanger in."},
      {"bob@example.", day, "Vul een geldig e-mailadres van de ontvanger in."},
      {"bob@x@example.nl", day, "Vul een geldig e-mailadres van de ontvanger in."},
      {"bo b@example.nl", day, "Vul een geldig e-mailadres van de ontvanger in."},
      {"@example.nl", day, "Vul een geldig e-mailadres van de ontvanger in."},
      {std::string(244, 'a') + "@example.nl", day, "Vul een geldig e-mailadres van de ontvanger in."},  // 255 bytes
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.recipient);
    size_t before = storedKeys();
    // The expiry is measured from the frozen engine clock. With a running clock, the date one
    // second past the 30-day limit could slip within it before the engine checks.
    auto b = e->CreateBox(Background(), core::NewBox{c.recipient, now.Add(c.ahead), ""});
    if (c.message.empty()) {
      ASSERT_OK(b);
      EXPECT_EQ(b->RecipientEmail, "bob@example.nl");
      EXPECT_EQ(b->Status, "open");
      EXPECT_EQ(b->Key, "present");
      // An empty description stores no manifest, so the box starts at version 0.
      EXPECT_EQ(b->ManifestVersion, 0);
      EXPECT_TRUE(hasKey(b->ID));
    } else {
      EXPECT_THAT(ErrOf(b), HasCodeAndMessage("invalid_input", c.message));
      // Refused input must not leave a key behind for a box that was not created.
      EXPECT_EQ(storedKeys(), before);
    }
  }
}

// Checks what happens to the new key when creating fails or its outcome is unclear. The key goes
// when a look-up shows that the box does not exist, and stays when the look-up itself fails, since
// the box might exist and its key would then be lost. When busy every time, the engine sends three
// creates and one look-up before reporting the error.
TEST_F(Boxes, CreateRetriesAndSettlesUnclearOutcomes) {
  struct Case {
    std::string name;
    // A counting rule also counts requests answered by an earlier rule. In the first case the 503
    // fires once, yet the counter shows 2: the refused request and the repeat.
    std::string rules;  // the last rules count requests
    bool loseAnswer;
    std::string code;  // empty: created
    std::vector<int64_t> fired;
    size_t keysAdded;
  } cases[] = {
      {"busy once", R"([{"route":"boxes.create","status":503,"times":1},{"route":"boxes.create","delayMs":1}])", false, "",
       {1, 2}, 1},
      {"answer lost after the service created it", R"([{"route":"boxes.create","delayMs":1},{"route":"boxes.get","delayMs":1}])", true, "",
       {2, 1}, 1},
      {"refused and absent", R"([{"route":"boxes.create","status":400,"code":"invalid_recipient"},{"route":"boxes.get","delayMs":1}])",
       false, "invalid_input", {1, 1}, 0},
      {"refused, look-up fails", R"([{"route":"boxes.create","status":400},{"route":"boxes.get","status":500}])",
       false, "invalid_input", {1, 1}, 1},
      {"busy every time", R"([{"route":"boxes.create","status":503},{"route":"boxes.get","delayMs":1}])", false, "server",
       {3, 1}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    faults(c.rules);
    loseCreateAnswer = c.loseAnswer;
    size_t before = storedKeys();
    auto b = e->CreateBox(Background(), core::NewBox{"bob@example.nl", now.Add(24h), ""});
    // Read before OpenBox below, whose own requests could otherwise add to the counts.
    EXPECT_EQ(fired(), c.fired);
    if (c.code.empty()) {
      ASSERT_OK(b);
      // An open box without its key fails with key_missing, so this shows that both the box and
      // its key survived the retries.
      EXPECT_OK(e->OpenBox(Background(), b->ID));
    } else {
      EXPECT_THAT(ErrOf(b), HasCode(c.code));
    }
    EXPECT_EQ(storedKeys(), before + c.keysAdded);
  }
}

// A description given at creation is trimmed and stored as the first manifest, hence version 1.
// Storing it is a separate step after the box exists, so its failure becomes a notice and not an
// error from CreateBox.
TEST_F(Boxes, CreateWithDescription) {
  EventRecorder ev(*e, EventRecorder::Start::kAfterSettling);
  core::Box b = newBox("  voor Bob  ");
  EXPECT_EQ(b.ManifestVersion, 1);
  EXPECT_EQ(e->OpenBox(Background(), b.ID)->Description, "voor Bob");
  // Creation is reported with an empty id, not with the id of the new box. Storing the description
  // adds no event of its own: after the second box there are still just two.
  EXPECT_EQ(ev.boxes(1), std::vector<std::string>{""});

  // The box stays when its description cannot be stored; a notice says so.
  faults(R"([{"route":"manifest.put","status":500}])");
  b = newBox("voor Bob");
  EXPECT_EQ(b.ManifestVersion, 0);
  EXPECT_OK(e->OpenBox(Background(), b.ID));
  EXPECT_EQ(ev.boxes(2), (std::vector<std::string>{"", ""}));
  std::vector<core::Notice> notices;
  for (const auto& x : ev.all()) {
    // The type is checked first because std::get throws when the event holds another kind of data.
    if (x.Type == "notice") notices.push_back(std::get<core::Notice>(x.Data));
  }
  EXPECT_EQ(notices, (std::vector<core::Notice>{
                         {"warning", "server", "Het pakket is aangemaakt, maar de omschrijving kon niet worden opgeslagen."}}));
}

// Covers a new box, a malformed id, an unknown box and boxes whose key is gone.
TEST_F(Boxes, OpenBox) {
  core::Box b = newBox();
  auto d = e->OpenBox(Background(), b.ID);
  ASSERT_OK(d);
  EXPECT_EQ(d->Key, "present");
  EXPECT_EQ(d->ManifestVersion, 0);
  EXPECT_TRUE(d->Files.empty());
  EXPECT_FALSE(d->ReadyToShare);

  // The upper-case id is refused as malformed, while the same id in lower case below passes that
  // check and gets not_found from the look-up.
  EXPECT_THAT(ErrOf(e->OpenBox(Background(), "0073D5BF-D003-4753-88CE-85A658988EE1")),
              HasCodeAndMessage("invalid_input", "Ongeldig id."));
  // No key and no such box.
  EXPECT_THAT(ErrOf(e->OpenBox(Background(), "0073d5bf-d003-4753-88ce-85a658988ee1")), HasCode("not_found"));

  // Without its key an open box cannot be opened; a shared one still shows.
  ASSERT_OK(keys->Remove(Background(), b.ID));
  // Compare the unknown box above, which has no key either: a missing box is reported as
  // not_found, and key_missing means the box does exist.
  EXPECT_THAT(ErrOf(e->OpenBox(Background(), b.ID)), HasCode("key_missing"));
  core::Box s = sharedBox();
  ASSERT_OK(keys->Remove(Background(), s.ID));
  d = e->OpenBox(Background(), s.ID);
  ASSERT_OK(d);
  EXPECT_EQ(d->Status, "shared");
  EXPECT_EQ(d->Key, "missing");
  // The box does have one uploaded file, but names and description live in the encrypted manifest,
  // which cannot be read without the key.
  EXPECT_TRUE(d->Files.empty());
  EXPECT_EQ(d->Description, "");
}

// The limit is 2000 characters, counted after trimming: 2001 are refused, while 2000 with four
// characters of white space around them are accepted and stored without it.
TEST_F(Boxes, SetDescription) {
  EventRecorder ev(*e, EventRecorder::Start::kAfterSettling);
  core::Box b = newBox();
  const std::string text(2000, 'x');
  EXPECT_THAT(ErrOf(e->SetDescription(Background(), b.ID, text + "y")),
              HasCodeAndMessage("invalid_input", "De omschrijving is te lang."));
  auto d = e->SetDescription(Background(), b.ID, "  " + text + " \n");
  ASSERT_OK(d);
  EXPECT_EQ(d->Description, text);
  EXPECT_EQ(d->ManifestVersion, 1);  // the first manifest, stored over none
  // One event for the creation and one, naming the box, for the stored description. The refused
  // text in between caused none.
  EXPECT_EQ(ev.boxes(2), (std::vector<std::string>{"", b.ID}));

  // Setting the same text again succeeds without a store, so the version stays at 1 and other
  // devices see no needless change.
  faults(R"([{"route":"manifest.put","delayMs":1}])");
  d = e->SetDescription(Background(), b.ID, text);
  ASSERT_OK(d);
  EXPECT_EQ(d->ManifestVersion, 1);
  EXPECT_EQ(fired(), std::vector<int64_t>{0});
}

// Removing a file deletes it on the service and takes its entry out of the manifest.
TEST_F(Boxes, RemoveFile) {
  EventRecorder ev(*e, EventRecorder::Start::kAfterSettling);
  core::Box b = newBox();
  std::string kept = upload(b.ID);
  std::string gone = upload(b.ID);
  auto before = e->OpenBox(Background(), b.ID);
  ASSERT_EQ(before->Files.size(), 2u);

  auto d = e->RemoveFile(Background(), b.ID, gone);
  ASSERT_OK(d);
  ASSERT_EQ(d->Files.size(), 1u);
  EXPECT_EQ(d->Files[0].FileID, kept);
  EXPECT_EQ(d->FileCount, 1);
  // The two uploads made versions 1 and 2, so the removal stores version 3.
  EXPECT_EQ(d->ManifestVersion, before->ManifestVersion + 1);
  // The uploads went through the second client and the engine's internals, and caused no events;
  // the two here are the creation and the removal.
  EXPECT_EQ(ev.boxes(2), (std::vector<std::string>{"", b.ID}));

  // A file the manifest does not name (here: already gone on the service
  // too) leaves the manifest as it is.
  faults(R"([{"route":"files.delete","delayMs":1},{"route":"manifest.put","delayMs":1}])");
  d = e->RemoveFile(Background(), b.ID, gone);
  ASSERT_OK(d);
  EXPECT_EQ(d->Files.size(), 1u);
  EXPECT_EQ(d->ManifestVersion, before->ManifestVersion + 1);
  // The delete request is sent even though the manifest no longer names the file; the manifest is
  // not stored again.
  EXPECT_EQ(fired(), (std::vector<int64_t>{1, 0}));

  EXPECT_THAT(ErrOf(e->RemoveFile(Background(), b.ID, "nope")), HasCodeAndMessage("invalid_input", "Ongeldig id."));
}

// Deleting removes the box on the service and its key here. Like creation, it is reported with an
// empty id, because the list of boxes changed.
TEST_F(Boxes, DeleteBox) {
  EventRecorder ev(*e, EventRecorder::Start::kAfterSettling);
  core::Box b = newBox();
  ASSERT_OK(e->DeleteBox(Background(), b.ID));
  EXPECT_FALSE(hasKey(b.ID));
  EXPECT_EQ(ev.boxes(2), (std::vector<std::string>{"", ""}));
  auto list = e->ListBoxes(Background());
  ASSERT_OK(list);
  EXPECT_TRUE(std::none_of(list->begin(), list->end(), [&](const core::Box& x) { return x.ID == b.ID; }));
  EXPECT_OK(e->DeleteBox(Background(), b.ID));  // already gone: still done
}

// A key that is known to be absent is shown as missing. When the key index cannot be read, each
// box shows unknown instead, and the listing still succeeds.
TEST_F(Boxes, ListBoxesShowsKeyStates) {
  core::Box older = newBox();
  core::Box newer = newBox();
  ASSERT_OK(keys->Remove(Background(), older.ID));
  auto list = e->ListBoxes(Background());
  ASSERT_OK(list);
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].ID, newer.ID);  // the service's order
  EXPECT_EQ((*list)[0].Key, "present");
  EXPECT_EQ((*list)[1].Key, "missing");

  secrets->failIndex = true;
  list = e->ListBoxes(Background());
  ASSERT_OK(list);
  for (const auto& b : *list) EXPECT_EQ(b.Key, "unknown");
}

// Cleanup removes keys of expired and revoked boxes, and keys of boxes the service does not know
// once they are old enough. Nine keys are set up: four must go and five must stay.
TEST_F(Boxes, CleanupKeys) {
  core::Box open = newBox();
  core::Box expiring = newBox("", 1);
  core::Box shared = sharedBox();
  core::Box revoked = sharedBox();
  ASSERT_OK(side->Revoke(Background(), revoked.ID));
  // Moves the service's clock on by two days, past the one-day box but not the seven-day ones. The
  // engine's clock stands still, so the ages of the keys are not affected.
  auto r = devCall("POST", "/_dev/clock", R"({"advanceSeconds":172800})");
  ASSERT_TRUE(r && r->status == 200);

  // Keys of boxes the service does not know, written at different times.
  auto keyAt = [&](Time when) {
    std::string id = *NewUUID();
    auto k = kistcrypto::GenerateBoxKey();
    // A key store with its own clock over the same secrets: it dates the key as wished, and the
    // engine finds it like any other key.
    auto store = graph::NewSecretKeys(secrets, hostOf(srv.Origin()), [when] { return when; });
    EXPECT_OK(store->Put(Background(), id, *k));
    return id;
  };
  std::string old = keyAt(now.Add(-2h));
  // A key without a usable date is kept, since its age cannot be told.
  std::string undated = keyAt(Time());
  // At 50 minutes the key is still kept, while the one two hours old goes. The delay protects a
  // key whose box is just being created.
  std::string recent = keyAt(now.Add(-50min));
  // Dates further from now than a duration can hold: the age saturates,
  // so the ancient key is old and the one from the far future is recent.
  std::string ancient = keyAt(*Time::Parse("0001-01-01T00:00:01Z"));
  std::string future = keyAt(*Time::Parse("9999-12-31T23:59:59Z"));

  secrets->failDelete = true;
  auto c = e->CleanupKeys(Background());
  ASSERT_OK(c);
  // None removed and four failed: expiring, revoked, old and ancient. The refused deletions do not
  // make the call itself fail. The shared box is listed separately; its key stays.
  EXPECT_EQ(*c, (core::KeyCleanup{0, 4, {shared.ID}}));

  secrets->failDelete = false;
  c = e->CleanupKeys(Background());
  ASSERT_OK(c);
  // The failed deletions left the keys listed, so a second run finds the same four and removes
  // them.
  EXPECT_EQ(*c, (core::KeyCleanup{4, 0, {shared.ID}}));
  std::vector<std::string> left;
  auto stored = keys->List(Background());
  ASSERT_OK(stored);
  for (const auto& k : *stored) left.push_back(k.BoxID);
  std::vector<std::string> want = {open.ID, shared.ID, undated, recent, future};
  std::sort(want.begin(), want.end());
  // Only the expected ids are sorted, so this also holds List to returning keys in ascending order
  // of box id.
  EXPECT_EQ(left, want);
  // Asks for the keys by id as well, because a secret could remain after its entry has left the
  // index.
  EXPECT_FALSE(hasKey(expiring.ID));
  EXPECT_FALSE(hasKey(old));
  EXPECT_FALSE(hasKey(ancient));
}

// Files with a job in this engine's queue: shown as uploading while it is
// there (even paused), and removable only through their own box.
TEST_F(Boxes, QueuedFiles) {
  core::Box b = newBox();
  core::Box other = newBox();
  std::string path = dir.path() + "/brief.txt";
  {
    // The temporary stream closes at the end of this statement, so the text is on disk before the
    // path is offered.
    std::ofstream(path) << "beste Bob";
  }
  faults(R"([{"route":"files.register","status":503}])");  // the upload cannot finish
  auto o = e->OfferPaths(Background(), "drop", {path});
  ASSERT_OK(o);
  auto added = e->AcceptOffer(Background(), o->ID, b.ID);
  ASSERT_OK(added);
  ASSERT_EQ(added->Jobs.size(), 1u);
  // The job's id serves as the file id too: it is passed to RemoveFile below.
  const std::string job = added->Jobs[0].ID;
  ASSERT_OK(e->PauseJob(Background(), job));

  auto d = e->OpenBox(Background(), b.ID);
  ASSERT_OK(d);
  ASSERT_EQ(d->Files.size(), 1u);
  EXPECT_EQ(d->Files[0].State, "uploading");
  EXPECT_EQ(d->Files[0].JobID, job);
  EXPECT_FALSE(d->ReadyToShare);

  // Naming another box succeeds but must leave the job alone, as the job belongs to the first box.
  ASSERT_OK(e->RemoveFile(Background(), other.ID, job));
  EXPECT_EQ(e->Jobs(Background())->size(), 1u);
  // Through its own box the same call takes the job out of the queue, and the file disappears from
  // the box with it.
  d = e->RemoveFile(Background(), b.ID, job);
  ASSERT_OK(d);
  EXPECT_TRUE(d->Files.empty());
  EXPECT_TRUE(e->Jobs(Background())->empty());
}

// The file states and readiness, from the records as loaded.
TEST_F(Boxes, DetailStatesAndReadiness) {
  const std::string a = "00000000-0000-4000-8000-00000000000a", b = "00000000-0000-4000-8000-00000000000b";
  // The default of 26 encrypted bytes fits a 10-byte file in one chunk, as each chunk adds 16
  // bytes.
  auto listed = [](const std::string& id, const std::string& status, int64_t chunks = 1, int64_t cipher = 26) {
    return api::File{id, chunks, cipher, status};
  };
  struct Case {
    std::string name;
    std::string status;
    std::vector<kistcrypto::ManifestFile> manifest;
    std::vector<api::File> service;
    std::vector<std::string> states;
    // Files in the manifest show the size given there. For unlisted ones it is worked out from the
    // encrypted size less 16 bytes a chunk: 1000 - 2 * 16 = 968. With 20 bytes in two chunks that
    // would be -12, so 0 is shown.
    std::vector<int64_t> sizes;
    bool ready;
  } cases[] = {
      {"all complete", "open", {entry(a, 10)}, {listed(a, "complete")}, {"complete"}, {10}, true},
      {"no files", "open", {}, {}, {}, {}, false},
      {"already shared", "shared", {entry(a, 10)}, {listed(a, "complete")}, {"complete"}, {10}, false},
      {"not yet uploaded", "open", {entry(a, 10)}, {listed(a, "uploading")}, {"interrupted"}, {10}, false},
      {"not on the service", "open", {entry(a, 10)}, {}, {"interrupted"}, {10}, false},
      {"unlisted", "open", {entry(a, 10)}, {listed(a, "complete"), listed(b, "complete", 2, 1000)},
       {"complete", "unlisted"}, {10, 968}, false},
      {"unlisted, size not positive", "open", {}, {listed(b, "complete", 2, 20)}, {"unlisted"}, {0}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    loadedBox lb;
    lb.box.ID = "00000000-0000-4000-8000-000000000b0c";
    lb.box.Status = c.status;
    lb.box.Files = c.service;
    lb.manifest.V = 1;
    lb.manifest.Description = "omschrijving";
    lb.manifest.Files = c.manifest;
    core::BoxDetail d = peer(e).detail("present", lb);
    std::vector<std::string> states;
    std::vector<int64_t> sizes;
    for (const auto& f : d.Files) {
      states.push_back(f.State);
      sizes.push_back(f.Size);
      // No jobs are queued here, which is why a file that is not complete shows as interrupted and
      // not as uploading.
      EXPECT_EQ(f.JobID, "");
      EXPECT_EQ(f.Source, "local");
    }
    EXPECT_EQ(states, c.states);
    EXPECT_EQ(sizes, c.sizes);
    EXPECT_EQ(d.ReadyToShare, c.ready);
    EXPECT_EQ(d.Description, "omschrijving");
    EXPECT_EQ(d.Key, "present");
  }

  // Modification texts: RFC 3339, or nothing.
  loadedBox lb;
  lb.box.Status = "open";
  lb.manifest.Files = {entry(a, 1), entry(b, 1)};
  lb.manifest.Files[1].Modified = "gisteren";
  core::BoxDetail d = peer(e).detail("present", lb);
  ASSERT_EQ(d.Files.size(), 2u);
  EXPECT_EQ(d.Files[0].Modified, Time::Parse("2024-05-01T09:30:00Z").value());
  EXPECT_EQ(d.Files[0].Name, "a.txt");
  // A text that is not a date leaves the time unset; the file itself is still shown.
  EXPECT_FALSE(d.Files[1].Modified);
  EXPECT_EQ(d.Files[1].State, "interrupted");
}

// A maximum of 0 days means no limit, not that every date is too late.
class UnlimitedExpiry : public BoxesTest {
 protected:
  UnlimitedExpiry() : BoxesTest({"--max-expiry-days", "0"}) {}
};

TEST_F(UnlimitedExpiry, AnyFutureDate) {
  // This fixture derives from BoxesTest directly, whose SetUp starts the service but not the
  // engine.
  startEngine();
  auto b = e->CreateBox(Background(), core::NewBox{"bob@example.nl", Time::Now().Add(24h * 3650), ""});
  EXPECT_OK(b);
}

// A limit further out than a duration can hold (547 years) still counts
// exactly, in the engine and in the service.
class FarExpiryLimit : public BoxesTest {
 protected:
  FarExpiryLimit() : BoxesTest({"--max-expiry-days", "200000"}) {}
};

TEST_F(FarExpiryLimit, CountsExactly) {
  startEngine();
  // Ten days either side of the limit leave room for the running clock. AddDays is used because a
  // span this long does not fit a duration.
  auto within = e->CreateBox(Background(), core::NewBox{"bob@example.nl", Time::Now().AddDays(199990), ""});
  EXPECT_OK(within);
  auto beyond = e->CreateBox(Background(), core::NewBox{"bob@example.nl", Time::Now().AddDays(200010), ""});
  EXPECT_THAT(ErrOf(beyond), HasCodeAndMessage("invalid_input", "De verloopdatum ligt te ver in de toekomst."));
}

}  // namespace
}  // namespace zelvo::engine
