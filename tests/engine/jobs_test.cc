// The job operations and the queue's host and uploader roles, against the
// development service; the SharePoint source against the Graph stand-in.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "engine/drive_source.h"
#include "engine/late_api.h"
#include "graph/drive.h"
#include "graph/graph_standin.h"
#include "jobs_support.h"
#include "queue/failure.h"
#include "support/core_matchers.h"
#include "support/matchers.h"

namespace zelvo::engine {
namespace {

using testing::boxesOf;
using testing::indexOf;
using testing::jobGoneOf;
using testing::jobIn;
using zelvo::testing::HasCode;
using zelvo::testing::HasCodeAndMessage;
using zelvo::testing::IsErr;
using zelvo::testing::TempDir;

const char* kNotQueued = "Deze upload staat niet (meer) in de wachtrij.";
const char* kUnknownID = "00000000-0000-4000-8000-000000000001";
// Ends in the address the fixture signs in with, so that a header made by hand belongs to the
// current account.
const char* kAccount = "00000000-0000-4000-8000-00000000de00/anna@zelvo.test";

// A signed-in engine with one box on a service that takes at most 5 MiB
// per file.
class Jobs : public testing::EngineWithBox {
 protected:
  // 5 << 20 is 5,242,880 bytes: a file of one chunk and a byte (4,194,305) still fits, kMax + 1
  // does not.
  static constexpr int64_t kMax = 5 << 20;

  Jobs() : EngineWithBox({"--max-file-bytes", std::to_string(kMax)}) {}

  // A job for a new file that waits, since the service refuses to register it.
  core::Job waitingJob(const std::string& name, int64_t size) {
    testing::writeFile(path(name), testing::contents(size));
    // Must be in place before the file is accepted, or the job could register and finish. It stays
    // in force until the test calls clearFaults.
    testing::setFaults(srv, R"([{"route":"files.register","status":503}])");
    auto job = testing::acceptOne(*e, path(name), box);
    if (!job) return {};
    EXPECT_TRUE(rec->waitFor(jobIn(job->ID, core::JobState::Waiting)));
    // This is the job as AcceptOffer returned it, not as it stands after the wait; use its ID to
    // look up the current state. On failure the result is an empty job, with the reason already
    // reported.
    return *job;
  }
  std::vector<std::string> jobIDs() {
    std::vector<std::string> ids;
    auto all = e->Jobs(Background());
    EXPECT_OK(all);
    if (all) {
      for (const auto& j : *all) ids.push_back(j.ID);
    }
    return ids;
  }
};

TEST_F(Jobs, UnknownJobs) {
  for (auto op : {&Engine::PauseJob, &Engine::ResumeJob}) {
    EXPECT_THAT(((*e).*op)(Background(), kUnknownID), HasCodeAndMessage("not_found", kNotQueued));
  }
  EXPECT_THAT(e->RestartJob(Background(), kUnknownID).error(), HasCodeAndMessage("not_found", kNotQueued));
  // With an empty queue the calls for all jobs succeed, unlike those that name a job.
  EXPECT_OK(e->PauseAll(Background()));
  EXPECT_OK(e->ResumeAll(Background()));
  EXPECT_TRUE(e->Jobs(Background())->empty());
}

TEST_F(Jobs, RestartChecksTheSourceThenReplacesTheJob) {
  core::Job old = waitingJob("report.pdf", 10);
  // Paused, so that the old job cannot upload by itself once the faults are cleared below.
  ASSERT_OK(e->PauseJob(Background(), old.ID));

  // The cases run in order on the same path: the first overwrites the file with kMax + 1 bytes,
  // the second removes it. The write after the loop creates it again.
  struct Case {
    std::string name;
    std::function<void()> change;
    std::string code, message;
  } refused[] = {
      {"grown past the limit", [&] { testing::writeFile(path("report.pdf"), testing::contents(kMax + 1)); },
       "limit_exceeded", "Het bestand is nu te groot voor deze server."},
      {"deleted", [&] { ASSERT_EQ(::unlink(path("report.pdf").c_str()), 0); }, "source_missing",
       "Het bestand staat niet meer op die plek."},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    c.change();
    EXPECT_THAT(e->RestartJob(Background(), old.ID).error(), HasCodeAndMessage(c.code, c.message));
    // A refused restart must leave the queue as it was: the same single job, still paused.
    EXPECT_EQ(jobIDs(), std::vector<std::string>{old.ID});
    EXPECT_EQ(e->Jobs(Background())->at(0).State, core::JobState::Paused);
  }

  // One byte more than a chunk: two chunks.
  testing::writeFile(path("report.pdf"), testing::contents(4194305, 2));
  // Cleared only now, so that the new job can register and run to its end.
  testing::clearFaults(srv);
  auto job = e->RestartJob(Background(), old.ID);
  ASSERT_OK(job);
  EXPECT_NE(job->ID, old.ID);
  EXPECT_EQ(job->Size, 4194305);
  EXPECT_EQ(job->Name, "report.pdf");
  ASSERT_TRUE(rec->waitFor(jobGoneOf(job->ID, true)));
  // The new job is done by now, so the record holds the whole replacement: the old job gone as not
  // done, and from there on a change of the box.
  auto evs = rec->all();
  int gone = indexOf(evs, jobGoneOf(old.ID, false));
  ASSERT_GE(gone, 0);
  EXPECT_GE(indexOf(evs, boxesOf(box), gone), 0);

  auto d = e->OpenBox(Background(), box);
  ASSERT_OK(d);
  ASSERT_EQ(d->Files.size(), 1u);
  // A job's ID is also the ID of its file, so the box must list the new job's file and nothing
  // under the old ID.
  EXPECT_EQ(d->Files[0].FileID, job->ID);
  EXPECT_EQ(d->Files[0].Size, 4194305);
  EXPECT_EQ(d->Files[0].State, "complete");
  // Asks the service directly, so that the engine's own view of the box is not the only evidence.
  auto sb = testing::serviceBox(srv, box);
  ASSERT_OK(sb);
  ASSERT_EQ(sb->Files.size(), 1u);
  EXPECT_EQ(sb->Files[0].FileID, job->ID);
  EXPECT_EQ(sb->Files[0].Chunks, 2);
}

// Here the restart is asked for with a queue header instead of a job ID, as the queue does it. The
// user did not ask for it, so a warning has to tell them.
TEST_F(Jobs, RestartOnTheQueuesRequestTellsTheUser) {
  core::Job old = waitingJob("empty.txt", 0);
  ASSERT_OK(e->PauseJob(Background(), old.ID));  // so that only the new job uploads
  testing::clearFaults(srv);
  queue::Header h;
  h.V = 1;
  h.FileID = old.ID;
  h.BoxID = box;
  h.Server = srv.Origin();
  h.Account = kAccount;
  h.Origin = core::FileSource::Local;
  h.Name = "empty.txt";
  // An empty file still has one chunk.
  h.Chunks = 1;
  h.Path = path("empty.txt");
  h.AddedAt = old.AddedAt;
  ASSERT_OK(e->Restart(Background(), h));
  ASSERT_TRUE(rec->waitFor([](const core::Event& ev) {
    return ev.Type == "notice" &&
           std::get<core::Notice>(ev.Data) ==
               core::Notice{"warning", "",
                            "Een upload is opnieuw begonnen omdat de voortgang niet meer te controleren was."};
  }));
  // Once the notice is out the old job must already have left the list.
  auto ids = jobIDs();
  EXPECT_TRUE(std::find(ids.begin(), ids.end(), old.ID) == ids.end());
  // Restart does not return the new job's ID, so any job that ends as done is accepted. The old
  // one was paused and has left the queue, so it can only be the new one.
  ASSERT_TRUE(rec->waitUntil([&](const std::vector<core::Event>& evs) {
    for (const auto& ev : evs) {
      if (ev.Type == "job.gone" && std::get<core::JobGone>(ev.Data).Done) return true;
    }
    return false;
  }));
  auto d = e->OpenBox(Background(), box);
  ASSERT_OK(d);
  ASSERT_EQ(d->Files.size(), 1u);
  EXPECT_NE(d->Files[0].FileID, old.ID);
  EXPECT_EQ(d->Files[0].State, "complete");
}

TEST_F(Jobs, BoxKeyTellsWhenTheBoxIsGone) {
  auto k = e->BoxKey(Background(), box);
  ASSERT_OK(k);
  EXPECT_THAT(e->BoxKey(Background(), kUnknownID), IsErr(queue::ErrBoxGone));
  // Moves the service's clock on by 864,000 seconds, ten days, past the seven days newBox gives a
  // box.
  ASSERT_EQ(testing::devControl(srv, "POST", "/_dev/clock", R"({"advanceSeconds":864000})"), 200);
  EXPECT_THAT(e->BoxKey(Background(), box), IsErr(queue::ErrBoxGone));
}

// While a box has jobs its key is not fetched with the whole box for every
// file; a box that expired meanwhile is still caught, at the file's
// registration, and its job leaves the queue as for a box gone. Once the
// box has no jobs left the next run asks the service again.
TEST_F(Jobs, ABoxThatClosedDuringItsRunStillDropsItsJobs) {
  core::Job j = waitingJob("late.txt", 10);
  // The job stays paused while the box expires and the fault is lifted. Its next run then meets a
  // service that answers normally but whose box has closed, instead of the 503 from before.
  ASSERT_OK(e->PauseJob(Background(), j.ID));
  ASSERT_EQ(testing::devControl(srv, "POST", "/_dev/clock", R"({"advanceSeconds":864000})"), 200);
  testing::clearFaults(srv);
  ASSERT_OK(e->ResumeJob(Background(), j.ID));
  // Gone with Done false: the job was dropped, not completed.
  ASSERT_TRUE(rec->waitFor(jobGoneOf(j.ID, false)));
  EXPECT_TRUE(jobIDs().empty());
  // The run drops the cached key just after it announced the job gone, on
  // its own thread; until then the key still comes from the cache. Only a
  // key that is never dropped fails here (after the hang guard).
  auto key = e->BoxKey(Background(), box);
  for (auto until = std::chrono::steady_clock::now() + std::chrono::minutes(2);
       key && std::chrono::steady_clock::now() < until; key = e->BoxKey(Background(), box)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_THAT(key, IsErr(queue::ErrBoxGone)) << "the key stayed cached after the box's last job went";
}

// After signing out, each call the queue makes for an upload must fail with the same user-facing
// error, whether it goes through lateAPI or to the engine itself.
TEST_F(Jobs, UploaderAndHostNeedASignedInAccount) {
  ASSERT_OK(e->SignOut(Background()));
  lateAPI late(*e);
  std::vector<int64_t> parts{0};
  const char* msg = "Je bent niet ingelogd.";
  EXPECT_THAT(late.RegisterFile(Background(), box, kUnknownID, 1, 16).error(), HasCodeAndMessage("not_signed_in", msg));
  EXPECT_THAT(late.PartURLs(Background(), box, kUnknownID, parts).error(), HasCodeAndMessage("not_signed_in", msg));
  // The account has to be checked before anything is sent: an error from trying to reach this
  // loopback address would not carry the code not_signed_in.
  EXPECT_THAT(late.PutBlock(Background(), "http://127.0.0.1:9/{blockId}", 0, {}),
              HasCodeAndMessage("not_signed_in", msg));
  EXPECT_THAT(late.PutPart(Background(), "http://127.0.0.1:9/p", {}), HasCodeAndMessage("not_signed_in", msg));
  EXPECT_THAT(late.CompleteFile(Background(), box, kUnknownID), HasCodeAndMessage("not_signed_in", msg));
  EXPECT_THAT(e->BoxKey(Background(), box).error(), HasCodeAndMessage("not_signed_in", msg));
  queue::Header sp;
  sp.Origin = core::FileSource::SharePoint;
  sp.Remote = queue::Remote{"drive1", "item1", "c:1"};
  EXPECT_THAT(e->OpenSource(Background(), sp).error(), HasCodeAndMessage("not_signed_in", msg));
}

TEST_F(Jobs, SharePointJobsNeedADriveReader) {
  // A development service has no Microsoft 365 behind it.
  queue::Header sp;
  sp.Origin = core::FileSource::SharePoint;
  sp.Remote = queue::Remote{"drive1", "item1", "c:1"};
  // The account is signed in here, so the refusal comes from the lack of a drive reader and has a
  // different code from the one in the test above.
  EXPECT_THAT(e->OpenSource(Background(), sp).error(),
              HasCodeAndMessage("source_unreadable", "Het bestand kan niet uit SharePoint worden gelezen."));
}

// The SharePoint source over the Graph stand-in.
class DriveSource : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(gs.Started());
    token = gs.AddUser("anna");
    putOriginal();
    // The reader asks for the token through this function, which returns the fixture's current
    // token field.
    drive = graph::NewDrive([this](const Context&) -> Result<std::string> { return token; }, gs.Transport());
    // The header is filled from what the reader itself reports, tag included, so a fresh source
    // matches the item until a test changes it.
    auto item = drive->Item(Background(), "drive1", "item1");
    ASSERT_OK(item);
    h.Origin = core::FileSource::SharePoint;
    h.Name = item->Name;
    h.Size = item->Size;
    h.Type = item->Type;
    h.Remote = queue::Remote{"drive1", "item1", item->Tag};
    // This fixture neither starts the engine nor signs in; the source is handed its reader
    // directly.
    e = testing::mustEngine(testing::testOptions(dir.path()));
  }
  // Also called between cases to undo the change of the previous one.
  void putOriginal() {
    graph::standin::DriveItem it;
    it.name = "plan.docx";
    it.content = "hello sharepoint";
    it.mimeType = "application/test";
    it.cTag = "v1";
    gs.PutItem("drive1", "item1", it);
  }

  graph::standin::GraphStandin gs;
  std::string token;
  std::shared_ptr<graph::Drive> drive;
  queue::Header h;
  TempDir dir;
  std::shared_ptr<Engine> e;
};

TEST_F(DriveSource, ReadsTheItemItWasMadeFor) {
  driveSource src(*e, drive, h);
  // "hello sharepoint" is 5 + 1 + 10 = 16 bytes. The empty Time means that the source reports no
  // modification time.
  EXPECT_EQ(src.Info(), (queue::SourceInfo{"plan.docx", 16, "application/test", Time(), core::FileSource::SharePoint}));
  EXPECT_OK(src.Verify(Background()));
  std::string buf(10, '\0');
  // Offset 6 skips "hello " and the ten bytes of the buffer reach exactly to the end of the
  // content.
  ASSERT_OK(src.ReadAt(Background(), std::span(reinterpret_cast<uint8_t*>(buf.data()), buf.size()), 6));
  EXPECT_EQ(buf, "sharepoint");
  EXPECT_OK(src.Close());
}

TEST_F(DriveSource, RefusesAnotherVersion) {
  struct Case {
    std::string name;
    std::function<void()> change;
  } cases[] = {
      {"a new tag", [&] { gs.SetContent("drive1", "item1", "hello sharepoint", "v2"); }},
      {"another size", [&] { gs.SetContent("drive1", "item1", "hello"); }},
      {"now a folder",
       [&] {
         graph::standin::DriveItem f;
         f.shape = graph::standin::DriveItem::Folder;
         f.name = "plan.docx";
         // The folder keeps the name, size and tag of the original, so only its shape can give it
         // away.
         f.size = 16;
         f.cTag = "v1";
         gs.PutItem("drive1", "item1", f);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    putOriginal();
    driveSource src(*e, drive, h);
    // Passing first shows that the refusal below comes from the change and not from the setup.
    ASSERT_OK(src.Verify(Background()));
    c.change();
    EXPECT_THAT(src.Verify(Background()), IsErr(queue::ErrSourceChanged));
  }
}

TEST_F(DriveSource, FailuresOfTheReaderAreTranslated) {
  driveSource src(*e, drive, h);
  // The reader's 404 must surface as the code a missing local file also gets.
  gs.Inject(graph::standin::Route::Item, {404});
  EXPECT_THAT(src.Verify(Background()), HasCode("source_missing"));
  // Same bytes, new tag. No Verify follows the change, so ReadAt has to notice by itself that the
  // item is no longer the version in the header.
  gs.SetContent("drive1", "item1", "hello sharepoint", "v9");
  std::string buf(4, '\0');
  EXPECT_THAT(src.ReadAt(Background(), std::span(reinterpret_cast<uint8_t*>(buf.data()), buf.size()), 0),
              IsErr(queue::ErrSourceChanged));
}

}  // namespace
}  // namespace zelvo::engine
