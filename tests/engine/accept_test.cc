// Accepting offers into boxes of the development service: duplicates,
// restart targets, files that changed after the offer, closed boxes.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>

#include "jobs_support.h"
#include "support/core_matchers.h"
#include "support/matchers.h"

namespace zelvo::engine {
namespace {

using testing::boxesOf;
using testing::indexOf;
using testing::jobGoneOf;
using testing::jobIn;
using testing::offerGoneOf;
using zelvo::testing::HasCodeAndMessage;

class Accept : public testing::EngineWithBox {
 protected:
  Accept() = default;
  explicit Accept(std::vector<std::string> args) : EngineWithBox(std::move(args)) {}
  core::AddResult accept(const std::vector<std::string>& paths) {
    auto o = e->OfferPaths(Background(), "drop", paths);
    EXPECT_OK(o);
    if (!o) return {};
    auto r = e->AcceptOffer(Background(), o->ID, box);
    EXPECT_OK(r);
    if (!r) return {};
    EXPECT_TRUE(rec->waitFor(offerGoneOf(o->ID)));
    return *r;
  }
  bool uploaded(const std::string& id) { return rec->waitFor(jobGoneOf(id, true)); }
  core::BoxDetail open() {
    auto d = e->OpenBox(Background(), box);
    EXPECT_OK(d);
    return d ? *d : core::BoxDetail{};
  }
  std::vector<std::string> serviceFiles() {
    std::vector<std::string> ids;
    auto b = testing::serviceBox(srv, box);
    EXPECT_OK(b);
    if (b) {
      for (const auto& f : b->Files) ids.push_back(f.FileID);
    }
    std::sort(ids.begin(), ids.end());
    return ids;
  }
};

TEST_F(Accept, LeavesOutWhatTheBoxAlreadyHolds) {
  testing::writeFile(path("a.txt"), testing::contents(100));
  testing::writeFile(path("b.bin"), "");
  ASSERT_EQ(::mkdir(path("map").c_str(), 0700), 0);

  core::AddResult r = accept({path("a.txt"), path("a.txt"), path("b.bin"), path("weg.txt"), path("map")});
  EXPECT_EQ(r.Added, 2);
  EXPECT_EQ(r.Restarted, 0);
  EXPECT_EQ(r.Skipped,
            (std::vector<core::Skipped>{{"weg.txt", "not_found"}, {"map", "folder"}, {"a.txt", "duplicate"}}));
  ASSERT_EQ(r.Jobs.size(), 2u);
  EXPECT_EQ(r.Jobs[0].Name, "a.txt");
  EXPECT_EQ(r.Jobs[0].Size, 100);
  EXPECT_EQ(r.Jobs[0].BoxID, box);
  EXPECT_EQ(r.Jobs[0].Path, path("a.txt"));
  EXPECT_EQ(r.Jobs[1].Name, "b.bin");
  for (const auto& j : r.Jobs) ASSERT_TRUE(uploaded(j.ID));
  core::BoxDetail before = open();
  ASSERT_EQ(before.Files.size(), 2u);

  // Offered again once complete: nothing changes but the offer ends.
  core::AddResult again = accept({path("b.bin")});
  EXPECT_EQ(again, (core::AddResult{0, 0, {{"b.bin", "duplicate"}}, {}}));
  EXPECT_EQ(open(), before);

  EXPECT_THAT(e->AcceptOffer(Background(), "00000000-0000-4000-8000-000000000001", box).error(),
              HasCodeAndMessage("offer_gone", "Dit aanbod bestaat niet meer. Kies de bestanden opnieuw."));
}

// One rule for the window and the terminal: a box holds each name once,
// two spellings of one accented name (composed, decomposed) included.
TEST_F(Accept, HoldsEachNameOnce) {
  const std::string composed = "caf\xc3\xa9.txt", decomposed = "cafe\xcc\x81.txt";
  ASSERT_EQ(::mkdir(path("elders").c_str(), 0700), 0);
  ASSERT_EQ(::mkdir(path("nfd").c_str(), 0700), 0);
  testing::writeFile(path("a.txt"), testing::contents(100));
  testing::writeFile(path("elders/a.txt"), testing::contents(7, 2));  // another file of that name
  testing::writeFile(path(composed), "1");
  testing::writeFile(path("nfd/" + decomposed), "22");

  core::AddResult r = accept({path("a.txt"), path("elders/a.txt"), path(composed), path("nfd/" + decomposed)});
  EXPECT_EQ(r.Added, 2);
  EXPECT_EQ(r.Skipped, (std::vector<core::Skipped>{{"a.txt", "duplicate"}, {decomposed, "duplicate"}}));
  for (const auto& j : r.Jobs) ASSERT_TRUE(uploaded(j.ID));
  // Offered later, into the box that holds them: the same answer.
  core::AddResult later = accept({path("elders/a.txt"), path("nfd/" + decomposed)});
  EXPECT_EQ(later, (core::AddResult{0, 0, {{"a.txt", "duplicate"}, {decomposed, "duplicate"}}, {}}));
  ASSERT_EQ(open().Files.size(), 2u);
}

TEST_F(Accept, BeginsInterruptedUploadsAgain) {
  testing::writeFile(path("c.txt"), testing::contents(50, 3));
  // Waiting uploads count as running: the same file is a duplicate.
  testing::setFaults(srv, R"([{"route":"files.register","status":503}])");
  core::AddResult first = accept({path("c.txt")});
  ASSERT_EQ(first.Jobs.size(), 1u);
  const std::string waiting = first.Jobs[0].ID;
  ASSERT_TRUE(rec->waitFor(jobIn(waiting, core::JobState::Waiting)));
  EXPECT_EQ(accept({path("c.txt")}).Skipped, (std::vector<core::Skipped>{{"c.txt", "duplicate"}}));

  // Paused, it is begun again under a new id, also when another file of
  // its name comes first in the offer (that one is left out).
  ASSERT_EQ(::mkdir(path("andere").c_str(), 0700), 0);
  testing::writeFile(path("andere/c.txt"), testing::contents(60, 4));
  ASSERT_OK(e->PauseJob(Background(), waiting));
  core::AddResult second = accept({path("andere/c.txt"), path("c.txt"), path("c.txt")});
  EXPECT_EQ(second.Added, 0);
  EXPECT_EQ(second.Restarted, 1);
  EXPECT_EQ(second.Skipped, (std::vector<core::Skipped>{{"c.txt", "duplicate"}, {"c.txt", "duplicate"}}));
  ASSERT_EQ(second.Jobs.size(), 1u);
  const std::string paused = second.Jobs[0].ID;
  EXPECT_NE(paused, waiting);
  EXPECT_TRUE(rec->waitFor(jobGoneOf(waiting, false)));
  core::BoxDetail d = open();
  ASSERT_EQ(d.Files.size(), 1u);
  EXPECT_EQ(d.Files[0].FileID, paused);

  // Failed after the service registered it: begun again, and the service
  // no longer holds the old file.
  testing::setFaults(srv, R"([{"route":"storage.*","status":403}])");
  ASSERT_OK(e->PauseJob(Background(), paused));
  ASSERT_OK(e->ResumeJob(Background(), paused));
  ASSERT_TRUE(rec->waitFor(jobIn(paused, core::JobState::Failed)));
  EXPECT_EQ(serviceFiles(), std::vector<std::string>{paused});
  testing::clearFaults(srv);
  core::AddResult third = accept({path("c.txt")});
  EXPECT_EQ(third.Restarted, 1);
  ASSERT_EQ(third.Jobs.size(), 1u);
  const std::string fresh = third.Jobs[0].ID;
  ASSERT_TRUE(uploaded(fresh));
  EXPECT_EQ(serviceFiles(), std::vector<std::string>{fresh});
  d = open();
  ASSERT_EQ(d.Files.size(), 1u);
  EXPECT_EQ(d.Files[0].FileID, fresh);
  EXPECT_EQ(d.Files[0].State, "complete");
  EXPECT_TRUE(d.ReadyToShare);
}

// A service that takes files of at most 1,000 bytes.
class AcceptLimited : public Accept {
 protected:
  AcceptLimited() : Accept({"--max-file-bytes", "1000"}) {}
};

TEST_F(AcceptLimited, ChecksTheFilesAgain) {
  // `grows` fits when offered, not when accepted.
  testing::writeFile(path("grows"), testing::contents(1000));
  testing::writeFile(path("goes"), testing::contents(10));
  testing::writeFile(path("big"), testing::contents(1001));

  auto o = e->OfferPaths(Background(), "dialog", {path("grows"), path("goes"), path("big")});
  ASSERT_OK(o);
  EXPECT_EQ(o->Items[2].Reject, "too_large");
  EXPECT_EQ(o->Items[2].Size, 1001);
  testing::writeFile(path("grows"), testing::contents(1001));
  ASSERT_EQ(::unlink(path("goes").c_str()), 0);
  const int64_t version = open().ManifestVersion;

  auto r = e->AcceptOffer(Background(), o->ID, box);
  ASSERT_OK(r);
  EXPECT_EQ(*r, (core::AddResult{0, 0, {{"grows", "too_large"}, {"goes", "not_found"}, {"big", "too_large"}}, {}}));
  // Nothing to add: the manifest stays, the offer still ends.
  EXPECT_EQ(open().ManifestVersion, version);
  EXPECT_TRUE(rec->waitFor(offerGoneOf(o->ID)));
  EXPECT_TRUE(rec->waitFor(boxesOf(box)));
  EXPECT_TRUE(e->Offers(Background())->empty());
}

TEST_F(Accept, RefusedForAClosedBox) {
  testing::writeFile(path("a"), testing::contents(5));
  auto o = e->OfferPaths(Background(), "drop", {path("a")});
  ASSERT_OK(o);
  EXPECT_THAT(e->AcceptOffer(Background(), o->ID, "not-an-id").error(),
              HasCodeAndMessage("invalid_input", "Ongeldig id."));
  // Past its expiry date on the service.
  ASSERT_EQ(testing::devControl(srv, "POST", "/_dev/clock", R"({"advanceSeconds":864000})"), 200);
  EXPECT_THAT(e->AcceptOffer(Background(), o->ID, box).error(),
              HasCodeAndMessage("box_not_open", "Dit pakket is al gedeeld, verlopen of ingetrokken."));
  EXPECT_EQ(e->Offers(Background())->size(), 1u);  // left for another box
  EXPECT_EQ(indexOf(rec->all(), offerGoneOf(o->ID)), -1);
}

TEST_F(Accept, NeedsASignedInAccount) {
  testing::writeFile(path("a"), testing::contents(5));
  auto o = e->OfferPaths(Background(), "drop", {path("a")});
  ASSERT_OK(o);
  ASSERT_OK(e->SignOut(Background()));
  EXPECT_THAT(e->AcceptOffer(Background(), o->ID, box).error(),
              HasCodeAndMessage("not_signed_in", "Je bent niet ingelogd."));
  auto link = durizud::Encode({"drive1", {"itemA"}});
  ASSERT_OK(link);
  auto sp = e->OfferURL(Background(), *link);
  ASSERT_OK(sp);
  EXPECT_THAT(e->DescribeOffer(Background(), sp->ID).error(),
              HasCodeAndMessage("not_signed_in", "Je bent niet ingelogd."));
}

TEST_F(Accept, SharePointNeedsMicrosoft365) {
  auto link = durizud::Encode({"drive1", {"itemA"}});
  ASSERT_OK(link);
  auto sp = e->OfferURL(Background(), *link);
  ASSERT_OK(sp);
  const char* dev = "Bestanden uit SharePoint zijn niet beschikbaar in de ontwikkelmodus.";
  EXPECT_THAT(e->DescribeOffer(Background(), sp->ID).error(), HasCodeAndMessage("files_consent", dev));
  // Accepting describes it first, with the same answer.
  EXPECT_THAT(e->AcceptOffer(Background(), sp->ID, box).error(), HasCodeAndMessage("files_consent", dev));
  EXPECT_EQ(e->Offers(Background())->size(), 1u);
}

}  // namespace
}  // namespace zelvo::engine
