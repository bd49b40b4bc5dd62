/*
 * Sorts the arguments of one launch in two passes: the first drops options and counts links, the
 * second, reached only without links, checks and collects the paths.
 */
#include "launch/launch.h"

#include <set>

#include "base/strings.h"

namespace zelvo::launch {

const Err ErrArgs = Err::New("launch: ongeldige argumenten");

namespace {
constexpr std::string_view kScheme = "durizud:";
}  // namespace

bool IsHandoffLink(std::string_view arg) {
  // Also keeps arg[i] in range below, since the scheme is 8 bytes long.
  if (arg.size() <= 7) return false;
  for (size_t i = 0; i < kScheme.size(); i++) {
    if (LowerASCII(arg[i]) != kScheme[i]) return false;
  }
  return true;
}

bool IsAbsolute(std::string_view path) { return !path.empty() && path.front() == '/'; }

Result<Args> parse(const std::vector<std::string>& args, const std::function<bool(std::string_view)>& isAbsolute) {
  std::vector<const std::string*> kept;
  kept.reserve(args.size());
  size_t links = 0;
  for (const auto& a : args) {
    if (!a.empty() && a.front() == '-') continue;
    kept.push_back(&a);
    if (IsHandoffLink(a)) links++;
  }
  Args out;
  if (kept.empty()) return out;
  if (links > 0) {
    if (kept.size() != 1) return Fail(ErrArgs);
    out.link = *kept.front();
    return out;
  }
  // Counted before repeats are removed, so 1001 copies of one path are refused.
  if (kept.size() > kMaxPathArgs) return Fail(ErrArgs);
  std::set<std::string_view> seen;
  for (const std::string* a : kept) {
    if (a->empty() || a->find('\0') != std::string::npos || !isAbsolute(*a)) return Fail(ErrArgs);
    // The views point into args, so growth of out.paths cannot invalidate them.
    if (seen.insert(*a).second) out.paths.push_back(*a);
  }
  return out;
}

}  // namespace zelvo::launch
