#include "engine/config.h"

#include "base/files.h"
#include "base/json.h"

namespace zelvo::engine {

namespace {

// The file holds an address and an account: a few hundred bytes.
constexpr int64_t kMaxConfigBytes = int64_t{1} << 20;

}  // namespace

config readConfig(const std::string& dir) {
  auto text = fs::ReadRegularFile(fs::Join(dir, "config.json"), kMaxConfigBytes);
  if (!text) return {};
  auto v = json::Parse(*text);
  if (!v || !v->is_object()) return {};
  config c;
  int64_t ver = 0;
  json::Value account;
  bool hasAccount = false;
  Err err = json::Reader(*v)
                .Int("v", ver)
                .Str("serverUrl", c.ServerURL)
                .Any("account",
                     [&](const json::Value& a) -> Err {
                       hasAccount = true;
                       account = a;
                       return {};
                     })
                .Done();
  if (err || ver != 1) return {};
  if (hasAccount) {
    core::Account acc;
    if (core::FromJSON(account, acc)) return {};
    c.Account = acc;
  }
  return c;
}

Err writeConfig(const std::string& dir, const config& c) {
  json::Ordered o = json::Ordered::object();
  o["v"] = 1;
  o["serverUrl"] = c.ServerURL;
  if (c.Account) o["account"] = core::ToJSON(*c.Account);
  // Encoding an ordered tree of strings cannot fail, so there is no
  // "configuratie coderen" step to report.
  std::string data = json::Encode(o);
  return fs::WriteFileAtomic(dir, ".config-", "config.json", data, "configuratie schrijven",
                             "configuratie plaatsen");
}

}  // namespace zelvo::engine
