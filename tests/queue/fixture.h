// One development service per test, a box on it with its key in the test
// host, and a queue manager over a private queue directory.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "devserver.h"
#include "harness.h"
#include "support/core_matchers.h"
#include "support/matchers.h"

namespace zelvo::queue::testing {

// A JSON object from its members: fault rules and settings.
inline json::Ordered Fault(std::initializer_list<std::pair<const std::string, json::Ordered>> members) {
  json::Ordered o = json::Ordered::object();
  for (const auto& [k, v] : members) o[k] = v;
  return o;
}

class QueueFixture {
 protected:
  // `mode` is "blocks" or "parts"; parts have `perPart` chunks.
  void StartService(const std::string& mode, int perPart = 2, std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"--mode", mode, "--blocks-per-part", std::to_string(perPart)};
    args.insert(args.end(), extra.begin(), extra.end());
    dev_ = std::make_unique<DevServer>(dir_ / "service", args);
    ASSERT_FALSE(dev_->URL().empty()) << "zelvo-devserver did not start";
    client_ = dev_->Client();
    ASSERT_TRUE(client_);
    uploader_ = std::make_unique<RecordingUploader>(client_);
    box_ = NewBox();
  }

  // A new box on the service, its key known to the host.
  std::string NewBox() {
    std::string id = *NewUUID();
    auto b = client_->CreateBox(Background(), id, "bob@example.nl", Time::Now().Add(std::chrono::hours(24 * 7)));
    EXPECT_OK(b) << (b ? "" : b.error().Text());
    auto key = kistcrypto::GenerateBoxKey();
    host_.SetKey(id, *key);
    keys_[id] = *key;
    return id;
  }

  Config BaseConfig() {
    Config c;
    c.Dir = dir_ / "queue";
    c.API = uploader_.get();
    c.Host = &host_;
    c.Emit = [this](const core::Event& ev) { events_(ev); };
    c.Gone = [this](const Header& h, bool done) {
      std::lock_guard lk(goneMu_);
      gone_.emplace_back(h.FileID, done);
    };
    c.Logger = log::Logger::JSON(logs_, log::Level::Debug);
    c.Backoff = 1ms;
    c.MaxBackoff = 10ms;
    return c;
  }

  void NewManager(Config c) {
    m_.reset();
    auto m = Manager::New(std::move(c));
    ASSERT_OK(m);
    m_ = std::move(*m);
    host_.m = m_.get();
  }
  void NewManager() { NewManager(BaseConfig()); }

  // A new manager over the same directory, loading alice's jobs.
  void Reload() {
    NewManager();
    auto n = m_->Load(dev_->URL(), kAccount);
    ASSERT_OK(n);
  }

  // Writes a test file; its content is kept for comparing.
  std::string WriteFile(const std::string& name, int64_t size, uint32_t seed = 1) {
    std::string path = dir_ / name;
    std::string content = MakeContent(size, seed);
    EXPECT_OK(fs::WriteFileAtomic(dir_.path(), ".w-", name, content, "schrijven", "plaatsen"));
    contents_[path] = content;
    return path;
  }

  Header AddJob(const std::string& path, const std::string& box = {}, Time addedAt = Time::Now()) {
    Header h = LocalHeader(dev_->URL(), box.empty() ? box_ : box, path, addedAt);
    auto j = m_->Add(h);
    EXPECT_OK(j) << (j ? "" : j.error().Text());
    return h;
  }

  bool WaitDone(const std::string& id) { return Eventually([&] { return events_.GoneWith(id, true); }); }
  bool WaitState(const std::string& id, core::JobState state) {
    return Eventually([&] {
      auto j = m_->Job(id);
      return j && j->State == state;
    });
  }
  std::optional<core::Job> JobNow(const std::string& id) { return m_->Job(id); }

  // What the service stores for a file equals a fresh sealing of its source.
  void ExpectStored(const Header& h, const std::string& content) {
    auto stored = Concat(dev_->Pieces(h.BoxID, h.FileID));
    auto fresh = Concat(SealAll(keys_[h.BoxID], h.FileID, content));
    EXPECT_EQ(stored.size(), fresh.size());
    EXPECT_TRUE(stored == fresh) << "stored ciphertext differs from a fresh sealing";
    auto b = client_->Box(Background(), h.BoxID);
    ASSERT_OK(b);
    bool complete = false;
    for (const auto& f : b->Files) complete = complete || (f.FileID == h.FileID && f.Status == "complete");
    EXPECT_TRUE(complete) << "the service does not hold " << h.FileID << " as complete";
  }

  // The job file as it is on disk now.
  Result<Loaded> JobFileOf(const std::string& id) {
    auto text = fs::ReadFile(jobPath(dir_ / "queue", id));
    if (!text) return Fail(text.error());
    auto p = parse(*text);
    if (!p) return Fail(p.error());
    return p->second;
  }
  // The job file once it records `state`, or as last read if it never
  // does. A run records its outcome just after the job's state turns, and
  // the change may be announced before that: any thread's delivery sends
  // every event waiting.
  Result<Loaded> JobFileOnceRecorded(const std::string& id, SavedState state) {
    Result<Loaded> got = JobFileOf(id);
    Eventually([&] {
      got = JobFileOf(id);
      return got && got->State == state;
    });
    return got;
  }

  std::vector<std::pair<std::string, bool>> GoneCalls() {
    std::lock_guard lk(goneMu_);
    return gone_;
  }

  zelvo::testing::TempDir dir_;
  std::unique_ptr<DevServer> dev_;
  std::shared_ptr<api::Client> client_;
  std::unique_ptr<RecordingUploader> uploader_;
  TestHost host_;
  Events events_;
  std::shared_ptr<zelvo::testing::MemoryLog> logs_ = std::make_shared<zelvo::testing::MemoryLog>();
  std::string box_;
  std::map<std::string, kistcrypto::BoxKey> keys_;
  std::map<std::string, std::string> contents_;  // path to content
  std::unique_ptr<Manager> m_;
  std::mutex goneMu_;
  std::vector<std::pair<std::string, bool>> gone_;  // guarded by goneMu_
};

// The same tests in both upload modes.
class ModeTest : public QueueFixture, public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    StartService(GetParam());
    NewManager();
  }
  void TearDown() override {
    m_.reset();  // before the service goes
  }
  bool Parts() const { return GetParam() == "parts"; }
  // The puts of a file: chunk indexes (blocks) or part numbers (parts).
  std::vector<int64_t> Puts(const std::string& fileID, bool okOnly = true) {
    std::vector<int64_t> out;
    for (const auto& c : uploader_->Calls()) {
      if ((c.op == "block" || c.op == "part") && c.fileID == fileID && (!okOnly || c.ok)) out.push_back(c.index);
    }
    return out;
  }
};

inline std::string ModeName(const ::testing::TestParamInfo<std::string>& info) { return info.param; }

}  // namespace zelvo::queue::testing
