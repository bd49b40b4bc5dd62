// Faults survived: a batch of ten files of mixed sizes, 100 MiB among them,
// completes with storage failing a tenth of its requests with 503 and, from
// the middle of the batch on, refusing credentials with 401 or 403 until
// each file is registered again. In both upload modes.
// A piece gives up after 6 failed tries, and which request draws a fault
// depends on how the workers interleave; at a tenth the chance that one of
// the batch's pieces draws six in a row is about 1 in 20,000 (at a fifth it
// was about 1 in 300, enough to fail CI now and then).
#include <gtest/gtest.h>

#include "fixture.h"

namespace zelvo::queue::testing {
namespace {

class FaultyStorage : public QueueFixture, public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    StartService(GetParam(), 4);
    NewManager();
  }
  void TearDown() override { m_.reset(); }
};

TEST_P(FaultyStorage, MixedBatchCompletes) {
  const int64_t sizes[] = {0, 1, kChunkBytes, kChunkBytes + 1, 100 * MiB, 3, 2 * MiB, 8 * MiB, 12 * MiB + 5, 17 * MiB};
  auto unavailable = Fault({{"route", "storage.*"}, {"status", 503}, {"rate", 0.1}});
  ASSERT_EQ(dev_->SetFaults(json::Ordered::array({unavailable})), 200);
  // Once storage has taken a few pieces, credentials handed out so far are
  // refused until their file is registered again.
  std::atomic<int> puts{0}, switched{0};
  uploader_->AfterPut([&](int64_t) {
    if (++puts != (GetParam() == "parts" ? 6 : 12)) return;  // inside the 100 MiB file
    switched = dev_->SetFaults(json::Ordered::array(
        {Fault({{"route", "storage.*"}, {"status", 401}, {"untilRenewed", true}, {"rate", 0.5}}),
         Fault({{"route", "storage.*"}, {"status", 403}, {"untilRenewed", true}}), unavailable}));
  });
  std::vector<Header> jobs;
  for (size_t i = 0; i < std::size(sizes); ++i) {
    jobs.push_back(AddJob(WriteFile("m" + std::to_string(i), sizes[i], static_cast<uint32_t>(i + 100))));
  }
  for (const auto& h : jobs) ASSERT_TRUE(WaitDone(h.FileID)) << h.Name << " " << core::JobStateName(JobNow(h.FileID)->State);
  for (const auto& h : jobs) ExpectStored(h, contents_[h.Path]);

  EXPECT_EQ(switched.load(), 200);
  size_t refused = 0;
  for (const auto& c : uploader_->Calls()) {
    if ((c.op == "block" || c.op == "part") && !c.ok) ++refused;
  }
  EXPECT_GT(refused, 0u) << "no fault ever hit";
  // Renewals happened: more registrations than files.
  EXPECT_GT(uploader_->CallsOf("register").size(), std::size(sizes));
}

INSTANTIATE_TEST_SUITE_P(Modes, FaultyStorage, ::testing::Values("blocks", "parts"), ModeName);

}  // namespace
}  // namespace zelvo::queue::testing
