// Fuzz target for "config.json" as the engine finds it in its data
// directory: reading must never crash (anything unusable reads as the
// empty configuration), and what it reads must be written and read back
// as the same configuration, the written file being a fixed point. A file
// nested deeper than JSON readers allow reads as the empty configuration.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include "answer.h"
#include "base/files.h"
#include "engine/config.h"

namespace {

using namespace zelvo;
using zelvo::fuzz::fail;

constexpr const char* kName = "config";

// One private folder for the whole run, in memory where there is one.
// Never destroyed, so that the exit handler that removes it can still use
// its name (libFuzzer ends a timed run with exit()).
const std::string& folder() {
  static const std::string* dir = [] {
    std::string tmpl = (::access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp") + std::string("/zelvo-config-fuzz-XXXXXX");
    if (!::mkdtemp(tmpl.data())) fail(kName, "no scratch folder");
    auto* d = new std::string(std::move(tmpl));
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(folder(), ec);
    });
    return d;
  }();
  return *dir;
}

void put(const std::string& dir, std::string_view text) {
  if (Err e = fs::WriteFileAtomic(dir, ".fuzz-", "config.json", text, "schrijven", "plaatsen")) {
    fail(kName, "scratch config not written");
  }
}

bool same(const engine::config& a, const engine::config& b) {
  return a.ServerURL == b.ServerURL && a.Account == b.Account;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string& dir = folder();
  put(dir, std::string_view(reinterpret_cast<const char*>(data), size));
  const engine::config c = engine::readConfig(dir);
  if (fuzz::tooDeep(std::string_view(reinterpret_cast<const char*>(data), size)) &&
      (!c.ServerURL.empty() || c.Account)) {
    fail(kName, "a file nested too deep was read");
  }

  if (Err e = engine::writeConfig(dir, c)) fail(kName, "read configuration cannot be written");
  auto written = fs::ReadFile(fs::Join(dir, "config.json"));
  if (!written) fail(kName, "written configuration cannot be read as a file");
  const engine::config again = engine::readConfig(dir);
  if (!same(again, c)) fail(kName, "configuration does not round-trip");
  if (Err e = engine::writeConfig(dir, again)) fail(kName, "configuration cannot be written twice");
  auto twice = fs::ReadFile(fs::Join(dir, "config.json"));
  if (!twice || *twice != *written) fail(kName, "written configuration is not a fixed point");
  return 0;
}
