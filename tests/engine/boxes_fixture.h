// An engine signed in against the real development service, with what the
// box and share tests need around it: a second client of the same account
// for changes made "elsewhere", a view of the engine's key store, the
// service's fault switches as counters, and a secret store that can be
// told to refuse.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "api/client.h"
#include "base/json.h"
#include "base/random.h"
#include "devserver_fixture.h"
#include "graph/keystore.h"
#include "kistcrypto/kistcrypto.h"
#include "net/curl_transport.h"
#include "secret/store.h"
#include "support/events.h"
#include "support/matchers.h"
#include "engine_peer.h"

namespace zelvo::engine::testing {

using zelvo::testing::EventRecorder;

// The memory store, refusing on command: the index of development keys
// (so that listing keys fails) or every deletion.
class flakyStore final : public secret::Store {
 public:
  Result<std::string> Get(const Context& ctx, std::string_view name) override {
    if (failIndex && name.ends_with("/devkeys")) return Fail(secret::ErrNoSystemStore);
    return inner_->Get(ctx, name);
  }
  Err Set(const Context& ctx, std::string_view name, std::string_view value) override {
    return inner_->Set(ctx, name, value);
  }
  Err Delete(const Context& ctx, std::string_view name) override {
    if (failDelete) return secret::ErrNoSystemStore;
    return inner_->Delete(ctx, name);
  }
  bool insecureStore() const override { return true; }

  std::atomic<bool> failIndex{false};
  std::atomic<bool> failDelete{false};

 private:
  std::shared_ptr<secret::Store> inner_ = secret::NewMemory();
};

inline constexpr char kEmail[] = "anna@zelvo.test";

class BoxesTest : public ::testing::Test {
 protected:
  explicit BoxesTest(std::vector<std::string> serverArgs = {}) : srv(std::move(serverArgs)) {}

  void SetUp() override {
    ASSERT_TRUE(srv.Start());
    auto c = api::New(srv.Origin(), [](const Context&) -> Result<std::string> { return std::string("dev:") + kEmail; },
                      hc);
    ASSERT_OK(c);
    side = *c;
    keys = graph::NewSecretKeys(secrets, hostOf(srv.Origin()));
  }
  void TearDown() override {
    if (e) {
      EXPECT_OK(e->Close(Background()));
    }
  }

  // Starts the engine and signs in; `adjust` may change the options first.
  void startEngine(const std::function<void(Options&)>& adjust = {}) {
    Options o = devOptions(dir.path(), srv, secrets);
    if (adjust) adjust(o);
    e = mustEngine(o);
    ASSERT_TRUE(e);
    ASSERT_OK(e->Start(Background()));
    {
      // The sign-in's own events are out before a test starts listening.
      EventRecorder signin(*e, EventRecorder::Start::kAfterSettling);
      ASSERT_OK(e->SignInDev(Background(), kEmail));
      ASSERT_EQ(signin.boxes(1).size(), 1u);
    }
    conn = *peer(e).signedIn(Background());
  }

  static std::string hostOf(const std::string& origin) { return origin.substr(origin.find("//") + 2); }

  Result<net::Response> devCall(const std::string& method, const std::string& path, const std::string& body = "") {
    net::Request r;
    r.method = method;
    r.url = srv.Origin() + path;
    r.headers.Set("Content-Type", "application/json");
    if (!body.empty()) r.SetBody(std::span(reinterpret_cast<const uint8_t*>(body.data()), body.size()));
    return hc->RoundTrip(Background(), r);
  }
  // Replaces the service's fault rules (a JSON array of rules).
  void faults(const std::string& rules) {
    auto r = devCall("POST", "/_dev/faults", R"({"seed":1,"faults":)" + rules + "}");
    ASSERT_TRUE(r && r->status / 100 == 2) << (r ? r->Text() : r.error().Text());
  }
  // How often each rule fired, in the order given. A rule that only waits
  // a millisecond ({"route":"share","delayMs":1}) counts its route's requests.
  std::vector<int64_t> fired() {
    std::vector<int64_t> out;
    auto r = devCall("GET", "/_dev/faults");
    if (!r) return out;
    auto doc = json::Parse(r->Text());
    if (!doc) return out;
    for (const auto& f : (*doc)["faults"]) out.push_back(f["fired"].get<int64_t>());
    return out;
  }

  core::Box newBox(const std::string& description = "", int days = 7) {
    core::NewBox nb{"bob@example.nl", Time::Now().Add(std::chrono::hours(24) * days), description};
    auto b = e->CreateBox(Background(), nb);
    EXPECT_OK(b);
    return b ? *b : core::Box{};
  }

  // Uploads a small file to the box as another device would, and (when
  // `list`) adds it to the manifest. Returns its file id.
  std::string upload(const std::string& boxID, bool list = true, std::string content = "hallo wereld") {
    std::string fileID = *NewUUID();
    auto key = keys->Get(Background(), boxID);
    EXPECT_OK(key);
    if (!key) return fileID;
    auto fk = kistcrypto::DeriveFileKey(*key, fileID);
    auto sealed = kistcrypto::EncryptChunk(
        *fk, fileID, 0, true, std::span(reinterpret_cast<const uint8_t*>(content.data()), content.size()));
    auto t = side->RegisterFile(Background(), boxID, fileID, 1, static_cast<int64_t>(sealed->size()));
    EXPECT_OK(t);
    EXPECT_OK(side->PutBlock(Background(), t->URLTemplate, 0,
                                std::span(reinterpret_cast<const uint8_t*>(sealed->data()), sealed->size())));
    EXPECT_OK(side->CompleteFile(Background(), boxID, fileID));
    if (list) {
      auto m = peer(e).mutate(Background(), conn, boxID, *key, [&](kistcrypto::Manifest& man) {
        man.Files.push_back(entry(fileID, static_cast<int64_t>(content.size())));
        return true;
      });
      EXPECT_OK(m);
    }
    Wipe(key->data(), key->size());
    return fileID;
  }

  static kistcrypto::ManifestFile entry(const std::string& id, int64_t size, const std::string& name = "a.txt") {
    return kistcrypto::ManifestFile{id, name, size, "local", kistcrypto::ChunkCount(size), "text/plain",
                                    "2024-05-01T09:30:00.000Z"};
  }

  // A box shared with its one uploaded file.
  core::Box sharedBox() {
    core::Box b = newBox();
    upload(b.ID);
    auto s = e->Share(Background(), b.ID);
    EXPECT_OK(s);
    return s ? *s : b;
  }

  bool hasKey(const std::string& boxID) { return keys->Get(Background(), boxID).has_value(); }

  DevServer srv;
  zelvo::testing::TempDir dir;
  std::shared_ptr<flakyStore> secrets = std::make_shared<flakyStore>();
  std::shared_ptr<net::Transport> hc = net::NewCurlTransport();
  std::shared_ptr<api::Client> side;
  std::shared_ptr<graph::KeyStore> keys;
  std::shared_ptr<Engine> e;
  std::shared_ptr<server> conn;
};

}  // namespace zelvo::engine::testing
