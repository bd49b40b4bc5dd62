// Offers without a service: local description, the input rules, the limit
// of five, the sweep, discarding, and hand-off links.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <climits>

#include "durizud/handoff.h"
#include "engine_fixture.h"
#include "jobs_support.h"
#include "support/core_matchers.h"
#include "support/matchers.h"
#include "engine_peer.h"

namespace zelvo::engine {
namespace {

using namespace std::chrono_literals;
using testing::indexOf;
using testing::offerGoneOf;
using testing::offerOf;
using testing::EventRecorder;
using testing::TestClock;
using zelvo::testing::HasCodeAndMessage;
using zelvo::testing::TempDir;

// Runs an engine on a temporary data directory with a clock the tests move by hand, and feeds it
// file paths and links. Each fixture test checks the outcome from several sides: the value or
// error a call returns, the list the engine keeps afterwards, and the events a recorder collected.
// The list can be read straight after a call, but events are waited for before the recorded
// sequence is inspected. The last test stands outside the fixture, because it needs an engine that
// was never started.
class Offers : public ::testing::Test {
 protected:
  void SetUp() override {
    Options o = testing::testOptions(dir.path());
    // Receipt times and the age of an offer follow this clock, so half an hour passes in a test
    // without real waiting.
    o.Now = clock.fn();
    e = testing::mustEngine(o);
    ASSERT_TRUE(e);
    // The recorder is attached before Start, so events sent during the start are not missed.
    rec = std::make_unique<EventRecorder>(*e);
    ASSERT_OK(e->Start(Background()));
  }
  // GoogleTest calls this even after a fatal failure in SetUp, so the engine may still be null.
  // The recorder was built on the engine and is let go before the engine closes.
  void TearDown() override {
    rec.reset();
    if (e) {
      EXPECT_OK(e->Close(Background()));
    }
  }
  // Only joins the names and creates nothing. Several tests offer such paths without a file behind
  // them, which yields an offer with rejected items rather than an error.
  std::string path(const std::string& name) { return files.path() + "/" + name; }
  // A refusal is recorded as a non-fatal failure and gives an empty offer, because ASSERT macros
  // cannot be used in a function that returns a value. Tests that expect a refusal call OfferPaths
  // directly instead.
  core::Offer offer(std::vector<std::string> paths, const std::string& origin = "drop") {
    auto o = e->OfferPaths(Background(), origin, paths);
    EXPECT_OK(o);
    return o ? *o : core::Offer{};
  }
  // Keeps the order of the engine's own list, which runs from the oldest offer to the newest.
  std::vector<std::string> offerIDs() {
    std::vector<std::string> ids;
    auto all = e->Offers(Background());
    EXPECT_OK(all);
    if (all) {
      for (const auto& o : *all) ids.push_back(o.ID);
    }
    return ids;
  }

  // Members are destroyed in reverse order, so the clock and both folders outlive the fixture's
  // hold on the engine that uses them.
  TestClock clock;
  TempDir dir, files;
  std::shared_ptr<Engine> e;
  std::unique_ptr<EventRecorder> rec;
};

TEST_F(Offers, DescribesEachLocalPath) {
  testing::writeFile(path("data.bin"), testing::contents(10));
  testing::writeFile(path("empty"), "");
  ASSERT_EQ(::mkdir(path("sub").c_str(), 0700), 0);
  ASSERT_EQ(::symlink(path("data.bin").c_str(), path("link").c_str()), 0);
  ASSERT_EQ(::symlink(path("sub").c_str(), path("folderlink").c_str()), 0);
  ASSERT_EQ(::symlink(path("nowhere").c_str(), path("dangling").c_str()), 0);
  // Nothing ever writes to this pipe. An ordinary blocking open for reading would wait forever, so
  // the description has to come back without one.
  ASSERT_EQ(::mkfifo(path("pipe").c_str(), 0600), 0);

  struct Case {
    std::string given, path, name;
    int64_t size;
    // Empty means the item is accepted. In this table a rejected item has size 0.
    std::string reject;
  } cases[] = {
      {path("data.bin"), path("data.bin"), "data.bin", 10, ""},
      {path("empty"), path("empty"), "empty", 0, ""},
      {path("sub"), path("sub"), "sub", 0, "folder"},
      // A link stands for what it points at, under its own name.
      {path("link"), path("link"), "link", 10, ""},
      {path("folderlink"), path("folderlink"), "folderlink", 0, "folder"},
      {path("dangling"), path("dangling"), "dangling", 0, "not_found"},
      // Read permission is checked now, not when the box already exists. The
      // kernel's write-only settings refuse reading even to root.
      {"/proc/sys/vm/drop_caches", "/proc/sys/vm/drop_caches", "drop_caches", 0, "no_access"},
      {path("pipe"), path("pipe"), "pipe", 0, "unreadable"},
      {path("gone.txt"), path("gone.txt"), "gone.txt", 0, "not_found"},
      {path("data.bin/inside"), path("data.bin/inside"), "inside", 0, "not_found"},
      // Cleaned lexically before the look-up.
      {files.path() + "//sub/./../data.bin/", path("data.bin"), "data.bin", 10, ""},
  };
  std::vector<std::string> given;
  for (const auto& c : cases) given.push_back(c.given);
  // All cases go into one offer: a path that cannot be used marks its own item and leaves its
  // neighbours and the offer intact.
  core::Offer o = offer(given, "dialog");
  EXPECT_EQ(o.Kind, "local");
  EXPECT_EQ(o.Origin, "dialog");
  EXPECT_TRUE(o.Described);
  EXPECT_EQ(o.ReceivedAt, clock.now());
  // Fatal on purpose, since the loop below uses the same index for the items and the cases.
  ASSERT_EQ(o.Items.size(), std::size(cases));
  for (size_t i = 0; i < o.Items.size(); ++i) {
    SCOPED_TRACE(cases[i].given);
    const core::OfferItem& it = o.Items[i];
    EXPECT_EQ(it.Index, static_cast<int64_t>(i));
    EXPECT_EQ(it.Path, cases[i].path);
    EXPECT_EQ(it.Name, cases[i].name);
    EXPECT_EQ(it.Size, cases[i].size);
    EXPECT_EQ(it.Reject, cases[i].reject);
  }
  ASSERT_TRUE(rec->waitFor(offerOf(o.ID)));
  // Compares whole offers, so the list must hold exactly what the call returned and nothing else.
  EXPECT_EQ(*e->Offers(Background()), std::vector<core::Offer>{o});
}

TEST_F(Offers, RefusesBadInputAndAddsNothing) {
  // This file is never created. A missing file does not make the input invalid, so each refusal
  // below comes from the rule its case names.
  const std::string ok = path("x");
  const std::string kBadChars = "Een bestand is aangeboden met een pad dat tekens bevat die niet in een pad horen.";
  struct Case {
    std::string name, origin;
    std::vector<std::string> paths;
    std::string message;
  } cases[] = {
      {"a foreign origin", "durizud", {ok}, "Onbekende herkomst van de bestanden."},
      {"no origin", "", {ok}, "Onbekende herkomst van de bestanden."},
      {"no paths", "drop", {}, "Kies minstens één en hooguit 2000 bestanden tegelijk."},
      {"2001 paths", "drop", std::vector<std::string>(2001, ok),
       "Kies minstens één en hooguit 2000 bestanden tegelijk."},
      {"a relative path among good ones",
       "shell",
       {ok, "rel/x", ok},
       "Een bestand is niet met een volledig pad aangeboden."},
      {"an empty path", "drop", {ok, ""}, "Een bestand is niet met een volledig pad aangeboden."},
      // The system would read the file before the NUL, under the name after it.
      {"a NUL inside a path", "drop", {ok, std::string("/home/anna/geheim.txt\0/harmless.pdf", 36)}, kBadChars},
      {"a line break in a path", "drop", {"/tmp/a\nb.pdf"}, kBadChars},
      {"a path that is not UTF-8", "shell", {"/tmp/caf\xe9.txt"}, kBadChars},
      {"an overlong encoding of /", "shell", {"/tmp/a\xc0\xaf" "b"}, kBadChars},
      {"a path longer than the system allows", "drop", {ok, "/" + std::string(PATH_MAX, 'a')},
       "Een bestand is aangeboden met een pad dat langer is dan het systeem toestaat."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto o = e->OfferPaths(Background(), c.origin, c.paths);
    ASSERT_FALSE(o);
    EXPECT_THAT(o.error(), HasCodeAndMessage("invalid_input", c.message));
  }
  // One bad path refuses the whole call: the good paths around it leave no partial offer behind.
  EXPECT_TRUE(offerIDs().empty());

  // The upper bound itself is accepted, and the same path given 2000 times stays 2000 items:
  // duplicates are not merged.
  core::Offer most = offer(std::vector<std::string>(2000, ok), "shell");
  EXPECT_EQ(most.Items.size(), 2000u);
  EXPECT_EQ(offerIDs(), std::vector<std::string>{most.ID});
}

TEST_F(Offers, SixthPushesOutTheOldestFirst) {
  std::vector<std::string> ids;
  for (int i = 0; i < 6; ++i) ids.push_back(offer({path("f" + std::to_string(i))}).ID);
  EXPECT_EQ(offerIDs(), std::vector<std::string>(ids.begin() + 1, ids.end()));
  ASSERT_TRUE(rec->waitFor(offerOf(ids[5])));
  auto evs = rec->all();
  // A missing event gives -1, which would pass the "before" check below, hence the check for at
  // least 0 first.
  int gone = indexOf(evs, offerGoneOf(ids[0]));
  ASSERT_GE(gone, 0);
  EXPECT_LT(gone, indexOf(evs, offerOf(ids[5])));
  // The oldest leaves only when the sixth arrives: its end comes after the fifth offer's event and
  // before the sixth's.
  EXPECT_GT(gone, indexOf(evs, offerOf(ids[4])));
  for (int i = 1; i < 6; ++i) EXPECT_EQ(indexOf(evs, offerGoneOf(ids[i])), -1);
}

TEST_F(Offers, SweepEndsThoseOlderThanThirtyMinutes) {
  std::string first = offer({path("a")}).ID;
  clock.advance(10min);
  std::string second = offer({path("b")}).ID;
  clock.advance(20min);
  peer(e).expireOffers();  // the first is exactly 30 minutes old
  EXPECT_EQ(offerIDs(), (std::vector<std::string>{first, second}));
  // The first is now 30 minutes and 1 second old and the second 20 minutes and 1 second, so only
  // the first is past the limit.
  clock.advance(1s);
  peer(e).expireOffers();
  EXPECT_EQ(offerIDs(), std::vector<std::string>{second});
  ASSERT_TRUE(rec->waitFor(offerGoneOf(first)));
  EXPECT_EQ(indexOf(rec->all(), offerGoneOf(second)), -1);
  EXPECT_THAT(e->DescribeOffer(Background(), first).error(),
              HasCodeAndMessage("offer_gone", "Dit aanbod bestaat niet meer. Kies de bestanden opnieuw."));
}

TEST_F(Offers, DiscardAnnouncesOnlyWhatWasThere) {
  std::string keep = offer({path("a")}).ID;
  std::string drop = offer({path("b")}).ID;
  const std::string unknown = "00000000-0000-4000-8000-000000000001";
  // Discarding an id that is not there succeeds silently, so a caller need not know whether the
  // offer still exists.
  EXPECT_OK(e->DiscardOffer(Background(), unknown));
  EXPECT_OK(e->DiscardOffer(Background(), drop));
  EXPECT_OK(e->DiscardOffer(Background(), drop));  // a second time: nothing there any more
  EXPECT_EQ(offerIDs(), std::vector<std::string>{keep});
  ASSERT_TRUE(rec->waitFor(offerGoneOf(drop)));
  // Events leave in order, so by now any for the unknown id would be here.
  int gones = 0;
  for (const auto& ev : rec->all()) gones += ev.Type == "offer.gone";
  EXPECT_EQ(gones, 1);
}

TEST_F(Offers, DescribeLooksAgain) {
  testing::writeFile(path("a"), testing::contents(7));
  core::Offer o = offer({path("a"), path("later")});
  EXPECT_EQ(o.Items[0].Reject, "");
  EXPECT_EQ(o.Items[1].Reject, "not_found");
  // The two files swap roles: the one that was found disappears and the missing one appears, so a
  // remembered result would be wrong for both.
  ASSERT_EQ(::unlink(path("a").c_str()), 0);
  testing::writeFile(path("later"), testing::contents(3));
  auto d = e->DescribeOffer(Background(), o.ID);
  ASSERT_OK(d);
  EXPECT_EQ(d->Items[0].Reject, "not_found");
  EXPECT_EQ(d->Items[0].Size, 0);
  EXPECT_EQ(d->Items[1].Reject, "");
  EXPECT_EQ(d->Items[1].Size, 3);
  // The fresh description also replaces the stored one, under the same id.
  EXPECT_EQ(e->Offers(Background())->at(0), *d);
  // Matches on content, because the event from the original offer has the same type. The type is
  // tested first, as std::get throws when a variant holds something else.
  ASSERT_TRUE(
      rec->waitFor([&](const core::Event& ev) { return ev.Type == "offer" && std::get<core::Offer>(ev.Data) == *d; }));
  EXPECT_THAT(e->DescribeOffer(Background(), "00000000-0000-4000-8000-000000000001").error(),
              HasCodeAndMessage("offer_gone", "Dit aanbod bestaat niet meer. Kies de bestanden opnieuw."));
}

TEST_F(Offers, HandoffLinkBecomesAnUndescribedOffer) {
  EXPECT_THAT(e->OfferURL(Background(), "durizud://v1/sp/bm9wZQ").error(),
              HasCodeAndMessage("invalid_durizud", "Deze koppeling is ongeldig."));
  auto link = durizud::Encode({"drive1", {"itemA", "itemB", "itemC"}});
  ASSERT_OK(link);
  auto o = e->OfferURL(Background(), *link);
  ASSERT_OK(o);
  EXPECT_EQ(o->Kind, "sharepoint");
  EXPECT_EQ(o->Origin, "durizud");
  EXPECT_FALSE(o->Described);
  ASSERT_EQ(o->Items.size(), 3u);
  // Each item has only its index: path, name, size and reject stay blank while the offer is
  // undescribed.
  for (int64_t i = 0; i < 3; ++i) EXPECT_EQ(o->Items[i], (core::OfferItem{i, "", 0, "", ""}));
  EXPECT_EQ(offerIDs(), std::vector<std::string>{o->ID});
}

TEST(OffersLifecycle, RefusedBeforeStart) {
  TempDir dir;
  auto e = testing::mustEngine(testing::testOptions(dir.path()));
  // Origin and path both satisfy the input rules, so the refusal can only come from the missing
  // start.
  EXPECT_THAT(e->OfferPaths(Background(), "drop", {"/x"}).error(),
              HasCodeAndMessage("internal", "De kern is nog niet gestart."));
  EXPECT_THAT(e->Jobs(Background()).error(), HasCodeAndMessage("internal", "De kern is nog niet gestart."));
}

}  // namespace
}  // namespace zelvo::engine
