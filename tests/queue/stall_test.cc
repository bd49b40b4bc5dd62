// Uploads over a connection that dies silently or loudly in the middle of a
// chunk: every request goes through a loopback relay that freezes or drops
// its connections, with a stall bound of one second. The upload recovers
// once the network is back, stores a byte-exact sealing and confirms no
// chunk twice; with the network gone for good the job waits for it.
#include <gtest/gtest.h>

#include <cstdio>
#include <map>

#include "fixture.h"
#include "net/http.h"
#include "support/relay.h"

namespace zelvo::queue::testing {
namespace {

using namespace std::chrono_literals;

constexpr Duration kStall = 1s;

class StallTest : public QueueFixture, public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    StartService(GetParam());
    std::string url = dev_->URL();
    int port = std::stoi(url.substr(url.rfind(':') + 1));
    relay_ = std::make_unique<zelvo::testing::Relay>(port);
    ASSERT_GT(relay_->Port(), 0);
    // Storage addresses name the service's own origin too, so the whole
    // origin is sent through the relay.
    auto tp = net::Redirect(net::NewCurlTransport({.stallTimeout = kStall}), {{url, relay_->Origin()}});
    auto c = api::New(url, [](const Context&) -> Result<std::string> { return std::string("dev:") + kAlice; }, tp);
    ASSERT_OK(c);
    uploader_ = std::make_unique<RecordingUploader>(*c);
    Config cfg = BaseConfig();
    cfg.BlockConfirmed = [this](std::string_view file, int64_t index) {
      std::lock_guard lk(confirmedMu_);
      ++confirmed_[{std::string(file), index}];
    };
    NewManager(std::move(cfg));
  }
  void TearDown() override { m_.reset(); }

  // Every chunk of the file confirmed exactly once, and no put of a chunk
  // or part after the one that storage took.
  void ExpectConfirmedOnce(const Header& h) {
    int64_t chunks = (h.Size + kChunkBytes - 1) / kChunkBytes;
    {
      std::lock_guard lk(confirmedMu_);
      for (int64_t i = 0; i < std::max<int64_t>(chunks, 1); ++i) {
        EXPECT_EQ((confirmed_[{h.FileID, i}]), 1) << "chunk " << i;
      }
    }
    std::map<int64_t, bool> taken;
    for (const auto& c : uploader_->Calls()) {
      if ((c.op != "block" && c.op != "part") || c.fileID != h.FileID) continue;
      EXPECT_FALSE(taken[c.index]) << c.op << " " << c.index << " sent again after storage took it";
      if (c.ok) taken[c.index] = true;
    }
  }

  bool SawFailedPut() {
    for (const auto& c : uploader_->Calls()) {
      if ((c.op == "block" || c.op == "part") && !c.ok) return true;
    }
    return false;
  }

  std::unique_ptr<zelvo::testing::Relay> relay_;
  std::mutex confirmedMu_;
  std::map<std::pair<std::string, int64_t>, int> confirmed_;  // guarded by confirmedMu_
};

TEST_P(StallTest, UploadRecoversFromAFrozenOrDroppedConnection) {
  for (bool drop : {false, true}) {
    SCOPED_TRACE(drop ? "dropped" : "frozen");
    const int64_t size = 3 * kChunkBytes + 5;
    std::string path = WriteFile(drop ? "dropped" : "frozen", size, drop ? 11 : 12);
    // Inside the second chunk (or the first part), whatever went before.
    relay_->FreezeAfter(kChunkBytes + kChunkBytes / 2);
    Header h = AddJob(path);
    ASSERT_TRUE(Eventually([&] { return relay_->Frozen(); })) << "the upload never reached the freeze; sent "
                                                                << relay_->Upstream();
    auto frozenAt = Clock::now();
    if (drop) {
      relay_->Drop();
    } else {
      // The network comes back only after the upload noticed it was gone.
      ASSERT_TRUE(Eventually([&] { return SawFailedPut(); })) << "no put failed while frozen";
    }
    relay_->Thaw();
    ASSERT_TRUE(WaitDone(h.FileID)) << core::JobStateName(JobNow(h.FileID)->State);
    // The figure for the record, not a verdict: from the freeze to the
    // completed file, with a stall bound of 1 s.
    std::printf("[ figure ] %s %s: done %.2f s after the connection froze\n", GetParam().c_str(),
                drop ? "dropped" : "frozen", std::chrono::duration<double>(Clock::now() - frozenAt).count());
    ExpectStored(h, contents_[path]);
    ExpectConfirmedOnce(h);
  }
}

TEST_P(StallTest, NetworkGoneForGoodLeavesTheJobWaitingForIt) {
  std::string path = WriteFile("gone", 2 * kChunkBytes, 13);
  relay_->FreezeAfter(kChunkBytes / 2);
  Header h = AddJob(path);
  std::string seen;
  bool waiting = Eventually([&] {
    auto j = m_->Job(h.FileID);
    if (!j) return false;
    seen = std::string(core::JobStateName(j->State)) + "/" + j->Wait;
    return j->State == core::JobState::Waiting;
  });
  ASSERT_TRUE(waiting) << "last seen " << seen;
  EXPECT_EQ(JobNow(h.FileID)->Wait, "offline");
  EXPECT_TRUE(relay_->Frozen());
  // And once the network is back, a kick finishes it.
  relay_->Thaw();
  m_->Kick({"offline"});
  ASSERT_TRUE(WaitDone(h.FileID)) << core::JobStateName(JobNow(h.FileID)->State);
  ExpectStored(h, contents_[path]);
  ExpectConfirmedOnce(h);
}

INSTANTIATE_TEST_SUITE_P(Modes, StallTest, ::testing::Values("blocks", "parts"), ModeName);

}  // namespace
}  // namespace zelvo::queue::testing
