// Launch arguments: what one start of the program (or a second instance, or
// the file manager) hands over, as either one hand-off link or a list of
// absolute file paths.
//
// parse touches no shared state and may be called from any thread.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors.h"

namespace zelvo::launch {

// "launch: ongeldige argumenten": a link together with anything else, more
// than kMaxPathArgs paths, or a path that is empty, holds a NUL byte or is
// not absolute. The whole launch is refused.
extern const Err ErrArgs;

// A launch may name at most this many paths.
inline constexpr size_t kMaxPathArgs = 1000;
// The most bytes one hand-over on the single-instance channel may take: the
// JSON array of a launch's arguments and its line feed. Senders check both
// limits before they hand over, so the window never has to refuse.
inline constexpr size_t kMaxHandOverBytes = 1 << 20;

// The result of parse: at most one of the two is non-empty; both empty
// means there is nothing to open (a plain second start).
struct Args {
  std::string link;
  std::vector<std::string> paths;  // first-seen order, without repeats
};

// Whether `arg` looks like a hand-off link: longer than 7 bytes and its
// first 8 bytes are "durizud:" without regard to ASCII letter case.
bool IsHandoffLink(std::string_view arg);

// Whether a path is absolute on this platform: it begins with "/".
bool IsAbsolute(std::string_view path);

// Splits the arguments of one launch (without the program path). Options
// (arguments beginning with "-") are dropped; an argument for which
// IsHandoffLink holds is a link, which must then be the only argument.
Result<Args> parse(const std::vector<std::string>& args,
                   const std::function<bool(std::string_view)>& isAbsolute = IsAbsolute);

}  // namespace zelvo::launch
