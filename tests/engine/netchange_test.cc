// The machine's network and sleep as the desktop reports them, against the
// development service: a job waiting for the network starts when the
// network comes back, not at the queue's next tick; the service that comes
// back is noticed without the user asking anything; a sleep stops a
// running upload and the wake-up sends it on to a byte-exact end. Every
// tick and back-off is ten minutes here, so nothing else can be what woke
// a job.
#include <gtest/gtest.h>

#include "jobs_support.h"
#include "support/matchers.h"

namespace zelvo::engine {
namespace {

using namespace std::chrono_literals;
using testing::DevServer;
using testing::jobGoneOf;
using testing::jobIn;
using testing::EventRecorder;
using zelvo::testing::TempDir;

Hooks slowTicks() {
  Hooks h;
  h.Backoff = 1ms;
  h.MaxBackoff = 5ms;
  h.RetryInterval = 10min;
  h.ConnectBackoff = 10min;
  return h;
}

std::function<bool(const core::Event&)> onlineIs(bool online) {
  return [online](const core::Event& ev) {
    return ev.Type == "status" && std::get<core::Status>(ev.Data).Online == online;
  };
}

class NetChange : public ::testing::Test {
 protected:
  void start(Hooks hooks) {
    ASSERT_TRUE(srv_.Start());
    e_ = testing::signedInEngine(dir_.path(), srv_, "anna@zelvo.test", nullptr, std::move(hooks));
    ASSERT_TRUE(e_);
    rec_ = std::make_unique<EventRecorder>(*e_);
    box_ = testing::newBox(*e_, "");
    ASSERT_FALSE(box_.empty());
  }
  void TearDown() override {
    rec_.reset();
    if (e_) Ignore(e_->Close(Background()), "the test is over");
  }

  // One job for a new file of `size` bytes; its id.
  std::string addJob(int64_t size, uint32_t seed) {
    data_ = testing::contents(size, seed);
    std::string path = files_.path() + "/f" + std::to_string(seed) + ".bin";
    testing::writeFile(path, data_);
    auto job = testing::acceptOne(*e_, path, box_);
    return job ? job->ID : "";
  }

  // The service holds the file sealed with the box's key.
  void expectStored(const std::string& fileID) {
    ASSERT_OK(e_->Share(Background(), box_));
    auto link = e_->ShareLink(Background(), box_);
    ASSERT_OK(link);
    auto key = kistcrypto::DecodeKey(link->substr(link->rfind("#k=") + 3));
    ASSERT_OK(key);
    EXPECT_TRUE(testing::stored(srv_, box_, fileID) == testing::sealed(*key, fileID, data_))
        << "stored ciphertext differs from a fresh sealing";
  }

  DevServer srv_;
  TempDir dir_, files_;
  std::shared_ptr<Engine> e_;
  std::unique_ptr<EventRecorder> rec_;
  std::string box_, data_;
};

TEST_F(NetChange, AJobWaitingForTheNetworkStartsWhenItComesBack) {
  start(slowTicks());
  // The first block is held, the service dies under it, and every try
  // after that is refused: the job waits for the network.
  testing::setFaults(srv_, R"([{"route":"storage.block","delayMs":60000}])");
  std::string id = addJob(3 * kistcrypto::ChunkSize, 21);
  ASSERT_FALSE(id.empty());
  ASSERT_TRUE(rec_->waitFor(jobIn(id, core::JobState::Uploading)));
  srv_.Kill();
  ASSERT_TRUE(rec_->waitFor(jobIn(id, core::JobState::Waiting))) << "the job never waited for the network";
  ASSERT_TRUE(srv_.Start());  // on the same port and data, without the held block
  e_->NetworkChanged();
  ASSERT_TRUE(rec_->waitFor(jobGoneOf(id, true))) << "the job did not finish after the network came back";
  expectStored(id);
}

TEST_F(NetChange, TheServiceIsNoticedAgainWithoutAnyRequestOfTheUser) {
  Hooks h = slowTicks();
  h.ConnectBackoff = 20ms;  // the loop that asks the service while offline
  start(h);
  srv_.Kill();
  EXPECT_FALSE(e_->ListBoxes(Background()));
  ASSERT_TRUE(rec_->waitFor(onlineIs(false)));
  size_t seen = rec_->all().size();
  ASSERT_TRUE(srv_.Start());
  ASSERT_TRUE(rec_->waitUntil([&](const std::vector<core::Event>& evs) {
    return testing::indexOf(evs, onlineIs(true), static_cast<int>(seen)) >= 0;
  })) << "online never came back by itself";
}

TEST_F(NetChange, SleepStopsARunningUploadAndTheWakeUpFinishesIt) {
  start(slowTicks());
  // Slow blocks keep the upload running while the machine "sleeps".
  testing::setFaults(srv_, R"([{"route":"storage.block","delayMs":100}])");
  std::string id = addJob(6 * kistcrypto::ChunkSize + 3, 22);
  ASSERT_FALSE(id.empty());
  ASSERT_TRUE(rec_->waitFor(jobIn(id, core::JobState::Uploading)));
  e_->PrepareForSleep(true);
  ASSERT_TRUE(rec_->waitFor([&](const core::Event& ev) {
    if (ev.Type != "job") return false;
    const auto& j = std::get<core::Job>(ev.Data);
    return j.ID == id && j.State == core::JobState::Waiting && j.Wait == "offline";
  })) << "the upload went on into the sleep";
  // While asleep a network change wakes nothing.
  e_->NetworkChanged();
  auto j = e_->Jobs(Background());
  ASSERT_OK(j);
  ASSERT_EQ(j->size(), 1u);
  EXPECT_NE((*j)[0].State, core::JobState::Uploading);
  e_->PrepareForSleep(false);
  ASSERT_TRUE(rec_->waitFor(jobGoneOf(id, true))) << "the upload did not go on after waking";
  for (const auto& ev : rec_->all()) {
    EXPECT_FALSE(jobIn(id, core::JobState::Paused)(ev)) << "the sleep looked like the user's pause";
  }
  expectStored(id);
}

}  // namespace
}  // namespace zelvo::engine
