// Builds engines on a private data directory with a memory secret store
// and a logger that keeps what it is given.
#pragma once

#include <mutex>
#include <string>

#include "engine/engine.h"
#include "secret/store.h"
#include "support/tempdir.h"

namespace zelvo::engine::testing {

class LogCapture : public log::Writer {
 public:
  Result<size_t> Write(std::string_view d) override {
    std::lock_guard lk(mu);
    text.append(d);
    return d.size();
  }
  std::string get() {
    std::lock_guard lk(mu);
    return text;
  }
  std::mutex mu;
  std::string text;
};

inline constexpr const char* kTestDefault = "https://127.0.0.1:9";

inline Options testOptions(const std::string& dir, std::shared_ptr<LogCapture> logs = nullptr) {
  Options o;
  o.Version = "0.1.2";
  o.DataDir = dir;
  // Loopback addresses where nothing listens: the connect loop that every
  // started engine runs gets its refusal here, and no test talks to a host
  // outside this machine.
  o.DefaultServerURL = kTestDefault;
  o.Secrets = secret::NewMemory();
  o.Logger = logs ? log::Logger::JSON(logs) : log::Logger::Discard();
  return o;
}

inline std::shared_ptr<Engine> mustEngine(Options o, Hooks h = {}) {
  auto e = NewWithHooks(std::move(h), std::move(o));
  if (!e) return nullptr;
  return *e;
}

}  // namespace zelvo::engine::testing
