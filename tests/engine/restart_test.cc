// An upload interrupted by closing the engine goes on after the next start,
// once the sign-in is restored, and sends again only what the store did
// not hold yet: the service's disk store, or Azure Blob (Azurite) behind it.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <map>

#include "jobs_support.h"
#include "net/curl_transport.h"
#include "support/azurite.h"
#include "support/matchers.h"

namespace zelvo::engine {
namespace {

using namespace std::chrono_literals;
using testing::DevServer;
using testing::jobGoneOf;
using testing::EventRecorder;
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

// The block id a block upload's URL carries, as the store lists it.
std::string blockIdOf(const std::string& url) {
  size_t at = url.find("blockid=");
  if (at == std::string::npos) return "";
  std::string id = url.substr(at + 8, url.find('&', at) - at - 8);
  if (size_t pad = id.find("%3D"); pad != std::string::npos) id.replace(pad, 3, "=");
  return id;
}

class Restart : public ::testing::TestWithParam<std::string> {};

TEST_P(Restart, InterruptedUploadResumesAfterTheNextStart) {
  const bool azure = GetParam() == "azure";
  zelvo::testing::Azurite azurite;
  std::vector<std::string> args = {"--mode", "blocks"};
  if (azure) {
    std::string why;
    ASSERT_TRUE(azurite.Start(&why)) << why;
    auto more = azurite.DevServerArgs();
    args.insert(args.end(), more.begin(), more.end());
  }
  DevServer srv(args);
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
  // Blocks for Azure Blob go straight to the store, where no fault of the
  // service reaches: there the engine's own transport answers the same
  // 503 for them instead. It also notes every block put that the store took.
  std::atomic<int> faultStatus{0};
  std::atomic<bool> storeRefuses{false};
  std::vector<std::string> putBlocks;  // guarded by mu
  auto http = net::Intercept(net::NewCurlTransport(), [&](const Context& ctx, const net::Request& req,
                                                          net::Transport& inner) -> Result<net::Response> {
    std::string id = req.method == "PUT" ? blockIdOf(req.url) : "";
    if (!id.empty() && storeRefuses) {
      net::Response refused;
      refused.status = 503;
      refused.headers.Set("Retry-After", "120");
      return refused;
    }
    auto r = inner.RoundTrip(ctx, req);
    if (!id.empty() && r && r->status / 100 == 2) {
      std::lock_guard lk(mu);
      putBlocks.push_back(id);
    }
    return r;
  });
  Hooks h;
  h.BlockConfirmed = [&] {
    std::lock_guard lk(mu);
    if (++confirmed == 4 && stopAtFour) {
      if (azure) {
        storeRefuses = true;
        faultStatus = 200;
      } else {
        faultStatus = testing::devControl(
            srv, "POST", "/_dev/faults", R"({"seed":1,"faults":[{"route":"storage.block","status":503,"retryAfter":120}]})");
      }
    }
    cv.notify_all();
  };
  auto options = [&] {
    auto o = testing::devOptions(dir.path(), srv, secrets);
    o.HTTP = http;
    return o;
  };
  // What the store holds of the file: piece names with their identity, or
  // the ids of the blocks Azurite holds uncommitted.
  auto held = [&](const std::string& box, const std::string& fileID) {
    if (!azure) return pieces(srv, box, fileID);
    std::map<std::string, std::string> out;
    for (const auto& id : azurite.Blocks("zelvo", box + "/" + fileID, "uncommitted")) out[id] = id;
    return out;
  };
  h.ConnectBackoff = 20ms;
  std::string box, fileID;
  std::map<std::string, std::string> before;
  {
    auto e = testing::mustEngine(options(), h);
    ASSERT_TRUE(e);
    ASSERT_OK(e->Start(Background()));
    ASSERT_OK(e->SignInDev(Background(), "anna@zelvo.test"));
    box = testing::newBox(*e, "");
    ASSERT_FALSE(box.empty());
    auto job = testing::acceptOne(*e, path, box);
    ASSERT_TRUE(job);
    fileID = job->ID;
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
    before = held(box, fileID);
  }
  ASSERT_GE(before.size(), 4u);
  ASSERT_LT(before.size(), static_cast<size_t>(chunks)) << "the upload finished before the close";

  // A new engine on the same data directory: the connect loop restores the
  // sign-in of the configured account, which announces the loaded job.
  {
    std::lock_guard lk(mu);
    stopAtFour = false;
    putBlocks.clear();
  }
  storeRefuses = false;
  testing::clearFaults(srv);
  auto e = testing::mustEngine(options(), h);
  EventRecorder rec(*e);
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
  // Only what the store did not hold went out again.
  {
    std::lock_guard lk(mu);
    // (A put the close cut off may have landed after the snapshot; it is
    // then neither in `before` nor sent again.)
    EXPECT_LE(before.size() + putBlocks.size(), static_cast<size_t>(chunks));
    if (azure) {
      for (const auto& id : putBlocks) EXPECT_FALSE(before.contains(id)) << id << " was sent again";
    }
  }
  if (azure) {
    EXPECT_EQ(azurite.Blocks("zelvo", box + "/" + fileID, "committed").size(), static_cast<size_t>(chunks));
  } else {
    auto after = pieces(srv, box, fileID);
    EXPECT_EQ(after.size(), static_cast<size_t>(chunks));
    for (const auto& [name, id] : before) {
      EXPECT_EQ(after[name], id) << name << " was sent again";
    }
  }
  EXPECT_OK(e->Close(Background()));
}

INSTANTIATE_TEST_SUITE_P(Stores, Restart, ::testing::Values("disk", "azure"));

}  // namespace
}  // namespace zelvo::engine
