// Hand-off links: the "durizud://v1/sp/..." URLs with which the service's web
// pages pass chosen SharePoint or OneDrive files (a drive id and item ids,
// nothing else) to the program. Any web page can make such a link, so
// exactly one canonical form is accepted and nothing near it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/errors.h"

namespace zelvo::durizud {

// The one error of every refusal: "durizud: het adres voldoet niet aan formaat v1".
extern const Err ErrFormat;

// The link's scheme, version and kind, exactly as it starts every link.
inline constexpr std::string_view kPrefix = "durizud://v1/sp/";
// The longest link accepted, in bytes.
inline constexpr size_t kMaxURLBytes = 2000;
inline constexpr size_t kMaxIDLength = 128;
inline constexpr size_t kMaxItems = 50;

struct Handoff {
  std::string DriveID;
  std::vector<std::string> ItemIDs;  // in the order given
  bool operator==(const Handoff&) const = default;
};

// Turns a link into its hand-off, or refuses it with ErrFormat.
Result<Handoff> Parse(std::string_view url);

// The link for a hand-off; the same ErrFormat for a hand-off that Parse would
// not accept back (ids outside the rule, or a link over kMaxURLBytes).
Result<std::string> Encode(const Handoff& h);

// The id rule: drive id and each item id 1 to 128 characters of A-Z, a-z,
// 0-9, "!", "-", "_"; 1 to 50 item ids, all different.
bool valid(const Handoff& h);

// The canonical JSON of a valid hand-off: {"v":1,"d":"D","i":["A","B"]}
// without white space. ErrFormat for a hand-off that is not valid.
Result<std::string> encode(const Handoff& h);

}  // namespace zelvo::durizud
