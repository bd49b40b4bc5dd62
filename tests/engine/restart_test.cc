// An upload interrupted by closing the engine goes on after the next start,
// once the sign-in is restored, and sends again only what the service did
// not hold yet.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <map>

#include "jobs_support.h"
#include "support/matchers.h"

namespace zelvo::engine {
namespace {

using namespace std::chrono_literals;
using testing::DevServer;
using testing::jobGoneOf;
using testing::Recorder;
using zelvo::testing::TempDir;

// Identity of each stored piece of a file: its name with size, inode and
// modification time; a piece sent again gets a new one.
std::map<std::string, std::string> pieces(const DevServer& srv, const std::string& boxID, const std::string& fileID) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  for (const auto& ent :
       std::filesystem::directory_iterator(srv.DataDir() + "/boxes/" + boxID + "/files/" + fileID, ec)) {
    struct stat st{};
    if (::stat(ent.path().c_str(), &st) != 0) continue;
    out[ent.path().filename().string()] = std::to_string(st.st_size) + "/" + std::to_string(st.st_ino) + "/" +
                                          std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec);
  }
  return out;
}

TEST(Restart, InterruptedUploadResumesAfterTheNextStart) {
  DevServer srv({"--mode", "blocks"});
  ASSERT_TRUE(srv.Start());
  TempDir dir, files;
  const std::string path = files.path() + "/groot.bin";
  const int64_t chunks = 12;
  testing::writeFile(path, testing::contents(chunks * kistcrypto::ChunkSize - 5, 3));

  // The system's secret store outlives the program; so does this one,
  // which holds the refresh state and, in development mode, the box key.
  auto secrets = secret::NewMemory();
  // Once four blocks are confirmed, storage refuses every further block
  // until the restart, so that closing lands in the middle of the upload
  // however fast or slow the machine is. The fault is in place before the
  // fourth confirmation returns; only the blocks already out (the three
  // slots at most) can still land. Its Retry-After keeps the refused
  // blocks waiting (minutes before the job would give up) until the close.
  std::mutex mu;
  std::condition_variable cv;
  int confirmed = 0;  // guarded by mu
  bool stopAtFour = true;  // guarded by mu
  std::atomic<int> faultStatus{0};
  Hooks h;
  h.BlockConfirmed = [&] {
    std::lock_guard lk(mu);
    if (++confirmed == 4 && stopAtFour) {
      faultStatus = testing::devControl(srv, "POST", "/_dev/faults",
                                        R"({"seed":1,"faults":[{"route":"storage.block","status":503,"retryAfter":120}]})");
    }
    cv.notify_all();
  };
  h.ConnectBackoff = 20ms;
  std::string box, fileID;
  std::map<std::string, std::string> before;
  {
    auto e = testing::mustEngine(testing::devOptions(dir.path(), srv, secrets), h);
    ASSERT_TRUE(e);
    ASSERT_OK(e->Start(Background()));
    ASSERT_OK(e->SignInDev(Background(), "anna@zelvo.test"));
    box = testing::newBox(*e, "");
    ASSERT_FALSE(box.empty());
    auto o = e->OfferPaths(Background(), "drop", {path});
    ASSERT_OK(o);
    auto r = e->AcceptOffer(Background(), o->ID, box);
    ASSERT_OK(r);
    ASSERT_EQ(r->Jobs.size(), 1u);
    fileID = r->Jobs[0].ID;
    {
      std::unique_lock lk(mu);
      ASSERT_TRUE(cv.wait_for(lk, 2min, [&] { return confirmed >= 4; }));
    }
    ASSERT_EQ(faultStatus.load(), 200);
    EXPECT_OK(e->Close(Background()));
    // A put the close cut off may still be landing. This pause only widens
    // what the check below covers: a piece that lands after the snapshot
    // is not in `before` and so is not checked, and pieces are placed by
    // rename, so the snapshot never sees half of one.
    std::this_thread::sleep_for(300ms);
    before = pieces(srv, box, fileID);
  }
  ASSERT_GE(before.size(), 4u);
  ASSERT_LT(before.size(), static_cast<size_t>(chunks)) << "the upload finished before the close";

  // A new engine on the same data directory: the connect loop restores the
  // sign-in of the configured account, which announces the loaded job.
  {
    std::lock_guard lk(mu);
    stopAtFour = false;
  }
  testing::clearFaults(srv);
  auto e = testing::mustEngine(testing::devOptions(dir.path(), srv, secrets), h);
  Recorder rec(*e);
  ASSERT_OK(e->Start(Background()));
  ASSERT_TRUE(rec.waitFor([](const core::Event& ev) {
    return ev.Type == "notice" && std::get<core::Notice>(ev.Data).Message == "1 upload hervat.";
  }));
  ASSERT_TRUE(rec.waitFor(jobGoneOf(fileID, true)));

  auto d = e->OpenBox(Background(), box);
  ASSERT_OK(d);
  ASSERT_EQ(d->Files.size(), 1u);
  EXPECT_EQ(d->Files[0].State, "complete");
  EXPECT_TRUE(d->ReadyToShare);
  auto after = pieces(srv, box, fileID);
  EXPECT_EQ(after.size(), static_cast<size_t>(chunks));
  for (const auto& [name, id] : before) {
    EXPECT_EQ(after[name], id) << name << " was sent again";
  }
  EXPECT_OK(e->Close(Background()));
}

}  // namespace
}  // namespace zelvo::engine
