// The shell over a real engine: a recording host in place of the window,
// the controller and the bridge service, against the development service
// as a process on loopback when a test needs one.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/records_json.h"
#include "engine/jobs_support.h"
#include "secret/store.h"
#include "shell/controller.h"
#include "shell/service.h"
#include "support/tempdir.h"

namespace zelvo::core {
inline void PrintTo(const Notice& n, std::ostream* os) { *os << "Notice{" << n.Level << ", " << n.Code << ", \"" << n.Message << "\"}"; }
}  // namespace zelvo::core

namespace zelvo::shell {
inline void PrintTo(const TrayState& t, std::ostream* os) {
  *os << "Tray{\"" << t.Tooltip << "\", pause=" << t.CanPause << ", resume=" << t.CanResume << "}";
}
}  // namespace zelvo::shell

namespace zelvo::shell::testing {

using namespace std::chrono_literals;
// The shell suites drive the real engine against the development service;
// its test kit is part of theirs.
using engine::testing::DevServer;
using zelvo::testing::EventRecorder;

// Long enough that only a broken shell reaches it; the verdicts never
// depend on it.
inline constexpr auto kPatience = std::chrono::minutes(2);

struct Emitted {
  std::string name;
  std::string data;

  json::Value value() const { return json::Value::parse(data); }
  friend bool operator==(const Emitted&, const Emitted&) = default;
  friend void PrintTo(const Emitted& e, std::ostream* os) { *os << e.name << " " << e.data; }
};

// The host's side of every call, recorded. Emit can be slowed down or held
// shut, as a window that is busy or hangs would be.
class RecordingHost final : public Host {
 public:
  void Emit(const std::string& name, const std::string& dataJSON) override {
    {
      std::unique_lock lk(mu_);
      if (onPump_ == std::thread::id()) onPump_ = std::this_thread::get_id();
      if (onPump_ != std::this_thread::get_id()) offPump_ = true;
      if (held_) {
        waitingAtGate_++;
        cv_.notify_all();
      }
      cv_.wait(lk, [this] { return !held_; });
    }
    if (Duration d = delay_.load(); d > Duration::zero()) std::this_thread::sleep_for(d);
    std::lock_guard lk(mu_);
    events_.push_back({name, dataJSON});
    cv_.notify_all();
  }
  Err OpenURL(const std::string& url) override {
    std::lock_guard lk(mu_);
    urls_.push_back(url);
    return openErr_;
  }
  Result<std::vector<std::string>> PickFiles() override {
    std::lock_guard lk(mu_);
    return picked_;
  }
  void Quit() override { quits_++; }
  void ShowWindow() override { shows_++; }
  void Tray(const TrayState& state) override {
    std::lock_guard lk(mu_);
    if (onPump_ == std::thread::id()) onPump_ = std::this_thread::get_id();
    if (onPump_ != std::this_thread::get_id()) offPump_ = true;
    trays_.push_back(state);
    cv_.notify_all();
  }

  // --- Set up by the test.
  void SetDelay(Duration d) { delay_ = d; }
  void Hold() {
    std::lock_guard lk(mu_);
    held_ = true;
  }
  // Waits until an Emit is held at the gate.
  bool WaitHeld() {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, kPatience, [this] { return waitingAtGate_ > 0; });
  }
  void Release() {
    std::lock_guard lk(mu_);
    held_ = false;
    cv_.notify_all();
  }
  void SetOpenError(Err e) {
    std::lock_guard lk(mu_);
    openErr_ = std::move(e);
  }
  void SetPicked(Result<std::vector<std::string>> r) {
    std::lock_guard lk(mu_);
    picked_ = std::move(r);
  }

  // --- Read by the test.
  bool WaitEvents(const std::function<bool(const std::vector<Emitted>&)>& done) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, kPatience, [&] { return done(events_); });
  }
  bool WaitEvent(const std::function<bool(const Emitted&)>& match) {
    return WaitEvents([&](const std::vector<Emitted>& evs) {
      for (const auto& e : evs) {
        if (match(e)) return true;
      }
      return false;
    });
  }
  bool WaitTrays(const std::function<bool(const std::vector<TrayState>&)>& done) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, kPatience, [&] { return done(trays_); });
  }
  std::vector<Emitted> Events() {
    std::lock_guard lk(mu_);
    return events_;
  }
  std::vector<Emitted> Named(std::string_view name) {
    std::vector<Emitted> out;
    for (auto& e : Events()) {
      if (e.name == name) out.push_back(e);
    }
    return out;
  }
  std::vector<TrayState> Trays() {
    std::lock_guard lk(mu_);
    return trays_;
  }
  std::vector<std::string> URLs() {
    std::lock_guard lk(mu_);
    return urls_;
  }
  int Shows() const { return shows_; }
  int Quits() const { return quits_; }
  // Whether Emit or Tray was ever called on more than one thread.
  bool CalledOffThePump() {
    std::lock_guard lk(mu_);
    return offPump_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Emitted> events_;     // guarded by mu_
  std::vector<TrayState> trays_;    // guarded by mu_
  std::vector<std::string> urls_;   // guarded by mu_
  Err openErr_;                     // guarded by mu_
  Result<std::vector<std::string>> picked_ = std::vector<std::string>{};  // guarded by mu_
  bool held_ = false;               // guarded by mu_
  int waitingAtGate_ = 0;           // guarded by mu_: Emit calls that met the gate shut
  std::thread::id onPump_;          // guarded by mu_
  bool offPump_ = false;            // guarded by mu_
  std::atomic<Duration> delay_{Duration::zero()};
  std::atomic<int> shows_{0};
  std::atomic<int> quits_{0};
};

// What the host must have received for an engine event.
inline Emitted emittedFor(const core::Event& ev) {
  return {"zelvo:" + ev.Type, json::Encode(core::ToJSON(ev.Data))};
}
inline std::vector<Emitted> emittedFor(const std::vector<core::Event>& evs) {
  std::vector<Emitted> out;
  for (const auto& ev : evs) out.push_back(emittedFor(ev));
  return out;
}

// The events of engine origin in what the host received, in order.
inline std::vector<Emitted> engineEvents(const std::vector<Emitted>& all) {
  std::vector<Emitted> out;
  for (const auto& e : all) {
    if (e.name.rfind("zelvo:", 0) == 0) out.push_back(e);
  }
  return out;
}

// An engine, the recording host, the controller over both and the service
// over the controller, on a private data directory. The engine talks to
// `srv` when one is given, else to a loopback port where nothing listens.
struct RigSetup {
  const engine::testing::DevServer* srv = nullptr;
  Duration batchWindow{0};
  bool dev = true;
  bool noEngine = false;
  Err buildErr;
  std::string dataDir;  // empty: a private one
  // The secret store (session and box keys); null: a private one in
  // memory. A rig that plays the next start of another passes the first
  // one's, as the system's secret store outlives the program.
  std::shared_ptr<secret::Store> secrets;
  std::function<Err(bool)> registerHook;
  std::function<bool()> autostart;
  std::function<Err(bool)> setAutostart;
  std::function<bool()> fileManagers;
  std::function<Err(bool)> setFileManagers;
};

class Rig {
  zelvo::testing::TempDir data_;  // first made, last removed

 public:
  using Setup = RigSetup;

  explicit Rig(Setup s = {}) : setup_(std::move(s)) {
    dataDir = setup_.dataDir.empty() ? data_.path() : setup_.dataDir;
    host = std::make_shared<RecordingHost>();
    if (!setup_.noEngine) {
      engine::Options o = setup_.srv ? engine::testing::devOptions(dataDir, *setup_.srv)
                                     : engine::testing::testOptions(dataDir);
      if (setup_.secrets) o.Secrets = setup_.secrets;
      o.Clipboard = [this](const std::string& text) -> Err {
        std::lock_guard lk(mu_);
        clipboard_.push_back(text);
        return {};
      };
      engine::Hooks hooks;
      hooks.Backoff = 20ms;
      hooks.MaxBackoff = 100ms;
      hooks.RetryInterval = 100ms;
      engine = engine::testing::mustEngine(std::move(o), hooks);
      EXPECT_TRUE(engine) << "engine not built";
    }
    Options opts;
    opts.Core = engine;
    opts.Host = host;
    opts.Version = "0.1.2";
    opts.Platform = "linux";
    opts.DataDir = dataDir;
    opts.Dev = setup_.dev;
    opts.BuildErr = setup_.buildErr;
    opts.BatchWindow = setup_.batchWindow;
    opts.Register = setup_.registerHook;
    opts.Autostart = setup_.autostart;
    opts.SetAutostart = setup_.setAutostart;
    opts.FileManagers = setup_.fileManagers;
    opts.SetFileManagers = setup_.setFileManagers;
    ctl = NewController(std::move(opts));
    svc = std::make_unique<Service>(ctl);
  }
  ~Rig() {
    if (ctl) ctl->Shutdown(Background());
  }
  Rig(const Rig&) = delete;
  Rig& operator=(const Rig&) = delete;

  // Calls a bridge method and parses its answer; a test failure when the
  // answer is not JSON.
  json::Value Call(std::string_view method, std::string_view args = "[]", const Context& ctx = Background()) {
    std::string text = svc->Call(method, args, ctx);
    auto v = json::Parse(text);
    EXPECT_TRUE(v) << method << " answered no JSON: " << text;
    return v ? *v : json::Value();
  }
  // The value of a reply that must have succeeded.
  json::Value Value(std::string_view method, std::string_view args = "[]") {
    json::Value r = Call(method, args);
    EXPECT_TRUE(r.is_object() && r.contains("value") && r.contains("error")) << method << ": " << r.dump();
    EXPECT_TRUE(r["error"].is_null()) << method << " failed: " << r["error"].dump();
    return r["value"];
  }

  std::vector<std::string> Clipboard() {
    std::lock_guard lk(mu_);
    return clipboard_;
  }

  std::string dataDir;
  std::shared_ptr<engine::Engine> engine;
  std::shared_ptr<RecordingHost> host;
  std::shared_ptr<Controller> ctl;
  std::unique_ptr<Service> svc;

 private:
  Setup setup_;
  std::mutex mu_;
  std::vector<std::string> clipboard_;  // guarded by mu_
};

// JSON text of a list of strings, for call arguments.
inline std::string jsonList(const std::vector<std::string>& items) { return json::Encode(json::StringList(items)); }
inline std::string jsonString(const std::string& s) {
  std::string out;
  json::EncodeString(out, s);
  return out;
}

}  // namespace zelvo::shell::testing
