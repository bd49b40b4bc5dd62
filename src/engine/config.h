// The configuration file "config.json" of the data directory: the chosen
// server address and the account that last signed in. It holds no secret.
#pragma once

#include <optional>
#include <string>

#include "base/errors.h"
#include "core/records.h"
#include "core/records_json.h"

namespace zelvo::engine {

struct config {
  std::string ServerURL;
  std::optional<core::Account> Account;
};

// A missing, unreadable or malformed file (also one that is not a regular
// file, is over 1 MiB or nests too deep), or one whose "v" is not 1, reads
// as the empty configuration.
config readConfig(const std::string& dir);
// Replaces the file in one step, always with "v" 1.
Err writeConfig(const std::string& dir, const config& c);

}  // namespace zelvo::engine
