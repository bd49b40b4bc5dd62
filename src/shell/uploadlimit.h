// The upload limit the user chose for this computer, in its own small file
// ("uploadlimit.json" in the data directory), and its application to the
// program's one limiter. Kilobits per second, 0 for none: connections are
// sold and measured in Mbit/s, so that is what the user compares with and
// types (the page shows Mbit/s; a kilobit keeps fractions exact).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/errors.h"

namespace zelvo::shell {

inline constexpr std::string_view kUploadLimitFile = "uploadlimit.json";
// 100 Gbit/s: more than any uplink, so a larger number is a typing error.
inline constexpr int64_t kMaxUploadLimitKbit = 100'000'000;
// 0,01 Mbit/s: the least limit the user can set (0 is none).
inline constexpr int64_t kMinUploadLimitKbit = 10;

// The saved limit; 0 when none is saved or the file cannot be read.
int64_t LoadUploadLimit(const std::string& dataDir);
// Saves it atomically ({"v":1,"kbit":N} and a line feed, 0600).
Err SaveUploadLimit(const std::string& dataDir, int64_t kbit);
// Sets the program's limiter to `kbit` (0: no limit). Safe from any thread.
void ApplyUploadLimit(int64_t kbit);

}  // namespace zelvo::shell
