// Helpers of the offer, acceptance and job tests: matchers of events, a
// settable clock, the development service's test endpoints, a direct view
// of what the service holds, and files of chosen sizes.
#pragma once

#include <gtest/gtest.h>
#include <httplib.h>

#include <algorithm>
#include <filesystem>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/files.h"
#include "kistcrypto/kistcrypto.h"
#include "api/client.h"
#include "devserver_fixture.h"
#include "support/events.h"
#include "support/core_matchers.h"
#include "support/matchers.h"

namespace zelvo::engine::testing {

using zelvo::testing::EventRecorder;

// Matchers of single events.
inline std::function<bool(const core::Event&)> offerGoneOf(const std::string& id) {
  return [id](const core::Event& ev) { return ev.Type == "offer.gone" && std::get<core::OfferGone>(ev.Data).ID == id; };
}
inline std::function<bool(const core::Event&)> offerOf(const std::string& id) {
  return [id](const core::Event& ev) { return ev.Type == "offer" && std::get<core::Offer>(ev.Data).ID == id; };
}
inline std::function<bool(const core::Event&)> jobGoneOf(const std::string& id, bool done) {
  return [id, done](const core::Event& ev) {
    if (ev.Type != "job.gone") return false;
    const auto& g = std::get<core::JobGone>(ev.Data);
    return g.ID == id && g.Done == done;
  };
}
inline std::function<bool(const core::Event&)> jobIn(const std::string& id, core::JobState state) {
  return [id, state](const core::Event& ev) {
    if (ev.Type != "job") return false;
    const auto& j = std::get<core::Job>(ev.Data);
    return j.ID == id && j.State == state;
  };
}
inline std::function<bool(const core::Event&)> boxesOf(const std::string& boxID) {
  return [boxID](const core::Event& ev) {
    return ev.Type == "boxes" && std::get<core::BoxChange>(ev.Data).BoxID == boxID;
  };
}

// Position of the first event from `from` on that matches, or -1.
inline int indexOf(const std::vector<core::Event>& evs, const std::function<bool(const core::Event&)>& match,
                   int from = 0) {
  for (int i = from; i < static_cast<int>(evs.size()); ++i) {
    if (match(evs[i])) return i;
  }
  return -1;
}

// A clock the test moves; safe to read from the engine's threads.
class TestClock {
 public:
  explicit TestClock(Time start = Time::FromUnix(1'750'000'000)) : now_(start) {}
  Time now() {
    std::lock_guard lk(mu_);
    return now_;
  }
  void advance(std::chrono::nanoseconds d) {
    std::lock_guard lk(mu_);
    now_ = now_.Add(d);
  }
  std::function<Time()> fn() {
    return [this] { return now(); };
  }

 private:
  std::mutex mu_;
  Time now_;
};

// A request to the development service's test endpoints; its status.
inline int devControl(const DevServer& srv, const std::string& method, const std::string& path,
                      const std::string& body = "") {
  httplib::Client c(srv.Origin());
  httplib::Result r = method == "DELETE" ? c.Delete(path) : c.Post(path, body, "application/json");
  return r ? r->status : 0;
}
inline void setFaults(const DevServer& srv, const std::string& rulesJSON) {
  ASSERT_EQ(devControl(srv, "POST", "/_dev/faults", R"({"seed":1,"faults":)" + rulesJSON + "}"), 200);
}
inline void clearFaults(const DevServer& srv) {
  int status = devControl(srv, "DELETE", "/_dev/faults");
  ASSERT_TRUE(status == 200 || status == 204) << status;
}

// The service's own record of a box, read past the engine.
inline Result<api::Box> serviceBox(const DevServer& srv, const std::string& boxID,
                                   const std::string& email = "anna@zelvo.test") {
  auto c = api::New(srv.Origin(), [email](const Context&) -> Result<std::string> { return "dev:" + email; });
  if (!c) return Fail(c.error());
  return (*c)->Box(Background(), boxID);
}

// Deterministic contents of `size` bytes, different per seed.
inline std::string contents(int64_t size, uint32_t seed = 1) {
  std::string s(static_cast<size_t>(size), '\0');
  uint32_t x = seed * 2654435761u + 1;
  for (auto& ch : s) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    ch = static_cast<char>(x);
  }
  return s;
}

inline void writeFile(const std::string& path, const std::string& data) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(data.data(), static_cast<std::streamsize>(data.size()));
  ASSERT_TRUE(f.good()) << path;
}

// A new open box of the signed-in account.
inline std::string newBox(Engine& e, const std::string& description = "") {
  core::NewBox nb;
  nb.RecipientEmail = "bob@example.nl";
  nb.ExpiresAt = Time::Now().Add(std::chrono::hours(24 * 7));
  nb.Description = description;
  auto b = e.CreateBox(Background(), nb);
  if (!b) {
    ADD_FAILURE() << "create box: " << b.error().Text();
    return "";
  }
  return b->ID;
}

// Offers the one file at `path` as dropped and accepts it into `boxID`: its
// job, or nullopt after reporting why not.
inline std::optional<core::Job> acceptOne(Engine& e, const std::string& path, const std::string& boxID) {
  auto o = e.OfferPaths(Background(), "drop", {path});
  if (!o) {
    ADD_FAILURE() << "offer " << path << ": " << o.error().Text();
    return std::nullopt;
  }
  auto r = e.AcceptOffer(Background(), o->ID, boxID);
  if (!r || r->Jobs.size() != 1) {
    ADD_FAILURE() << "accept " << path << ": " << (r ? std::to_string(r->Jobs.size()) + " jobs" : r.error().Text());
    return std::nullopt;
  }
  return r->Jobs[0];
}

// What the service stored of a file: its pieces in order, back to back.
inline std::string stored(const DevServer& srv, const std::string& boxID, const std::string& fileID) {
  namespace sfs = std::filesystem;
  std::vector<std::pair<int64_t, std::string>> pieces;
  std::error_code ec;
  for (const auto& ent : sfs::directory_iterator(srv.DataDir() + "/boxes/" + boxID + "/files/" + fileID, ec)) {
    auto data = fs::ReadFile(ent.path().string());
    if (!data) return "";
    pieces.emplace_back(std::stoll(ent.path().filename().string().substr(1)), *data);
  }
  std::sort(pieces.begin(), pieces.end());
  std::string all;
  for (auto& p : pieces) all += p.second;
  return all;
}

// `plain` sealed as the file `fileID` of a box with key `boxKey`.
inline std::string sealed(const kistcrypto::BoxKey& boxKey, const std::string& fileID, const std::string& plain) {
  auto key = kistcrypto::DeriveFileKey(boxKey, fileID);
  if (!key) return "";
  const int64_t n = kistcrypto::ChunkCount(static_cast<int64_t>(plain.size()));
  std::string out;
  for (int64_t i = 0; i < n; ++i) {
    std::string_view chunk = std::string_view(plain).substr(i * kistcrypto::ChunkSize, kistcrypto::ChunkSize);
    auto c = kistcrypto::EncryptChunk(*key, fileID, i, i + 1 == n,
                                      std::span(reinterpret_cast<const uint8_t*>(chunk.data()), chunk.size()));
    if (!c) return "";
    out += *c;
  }
  return out;
}

// A signed-in engine (anna@zelvo.test) with one box, its events recorded
// from before the box was made, and a folder for the files a test offers.
// Retries are quick, so that a refused upload settles soon.
class EngineWithBox : public ::testing::Test {
 protected:
  EngineWithBox() = default;
  explicit EngineWithBox(std::vector<std::string> serverArgs) : srv(std::move(serverArgs)) {}
  void SetUp() override {
    ASSERT_TRUE(srv.Start());
    Hooks h;
    h.Backoff = std::chrono::milliseconds(1);
    h.MaxBackoff = std::chrono::milliseconds(5);
    e = signedInEngine(dir.path(), srv, "anna@zelvo.test", nullptr, h);
    ASSERT_TRUE(e);
    rec = std::make_unique<EventRecorder>(*e);
    box = newBox(*e);
    ASSERT_FALSE(box.empty());
  }
  void TearDown() override {
    rec.reset();
    if (e) {
      EXPECT_OK(e->Close(Background()));
    }
  }
  std::string path(const std::string& name) { return files.path() + "/" + name; }

  DevServer srv;
  zelvo::testing::TempDir dir, files;
  std::shared_ptr<Engine> e;
  std::unique_ptr<EventRecorder> rec;
  std::string box;
};

}  // namespace zelvo::engine::testing
