// Fuzz target for hand-off links: Parse must never crash on any input, and
// every link it accepts must be the one canonical link of its hand-off.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "durizud/handoff.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view url(reinterpret_cast<const char*>(data), size);
  auto h = zelvo::durizud::Parse(url);
  if (!h) return 0;
  auto again = zelvo::durizud::Encode(*h);
  if (!again || *again != url) {
    std::fprintf(stderr, "accepted link does not re-encode to itself\n");
    std::abort();
  }
  return 0;
}
