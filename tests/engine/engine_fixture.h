// Builds engines on a private data directory with a memory secret store
// and, when asked, a logger that keeps what it is given.
#pragma once

#include <mutex>
#include <string>

#include "engine/engine.h"
#include "secret/store.h"
#include "support/memlog.h"
#include "support/tempdir.h"

namespace zelvo::engine::testing {

inline constexpr const char* kTestDefault = "https://127.0.0.1:9";

inline Options testOptions(const std::string& dir, std::shared_ptr<zelvo::testing::MemoryLog> logs = nullptr) {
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
