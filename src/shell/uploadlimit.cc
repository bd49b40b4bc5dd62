#include "shell/uploadlimit.h"

#include <algorithm>

#include "base/files.h"
#include "base/json.h"
#include "net/limiter.h"
#include "shell/input.h"

namespace zelvo::shell {

int64_t LoadUploadLimit(const std::string& dataDir) {
  if (dataDir.empty()) return 0;
  auto text = fs::ReadFile(fs::Join(dataDir, kUploadLimitFile));
  if (!text || text->size() > 4096) return 0;
  auto v = readJSON(*text);
  if (!v || !v->is_object()) return 0;
  int64_t version = 0, kbit = 0;
  if (json::Reader(*v).Int("v", version).Int("kbit", kbit).Done() || version != 1) return 0;
  return std::clamp<int64_t>(kbit, 0, kMaxUploadLimitKbit);
}

Err SaveUploadLimit(const std::string& dataDir, int64_t kbit) {
  if (dataDir.empty()) return Err::New("shell: geen gegevensmap");
  if (Err err = fs::MkdirAll(dataDir, 0700)) return err;
  json::Ordered o = json::Ordered::object();
  o["v"] = 1;
  o["kbit"] = std::clamp<int64_t>(kbit, 0, kMaxUploadLimitKbit);
  return fs::WriteFileAtomic(dataDir, std::string(kUploadLimitFile) + ".", kUploadLimitFile, json::Encode(o) + "\n",
                             "uploadlimiet schrijven", "uploadlimiet plaatsen");
}

void ApplyUploadLimit(int64_t kbit) { net::ProgramLimiter()->SetRate(std::max<int64_t>(kbit, 0) * 1000 / 8); }

}  // namespace zelvo::shell
