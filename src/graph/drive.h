// The SharePoint drive reader: looks drive items up through Graph and reads
// their content range by range from SharePoint's pre-authorised download
// addresses, failing as soon as the file no longer matches what was offered.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/errors.h"
#include "base/time.h"
#include "graph/frame.h"
#include "net/http.h"

namespace zelvo::graph {

extern const Err ErrInvalidItemID;  // "graph: ongeldig drive- of item-id"
extern const Err ErrChanged;        // "graph: het bestand is in SharePoint gewijzigd"
extern const Err ErrRangeIgnored;   // "graph: de opslag negeert het Range-verzoek"

// One drive item as the program sees it.
struct Item {
  std::string Name;
  int64_t Size = 0;
  std::string Type;  // MIME type; may be empty
  Time Modified;     // zero when unknown
  bool IsFolder = false;
  // "c:" + cTag, else "e:" + eTag, else "m:" + lastModifiedDateTime: any
  // difference between two reads means the file changed.
  std::string Tag;

  friend bool operator==(const Item&, const Item&) = default;
};

// Ids are 1 to 128 of A-Z a-z 0-9 ! - _ (else ErrInvalidItemID, before any
// request). Other failures are the errors above or a graph Error.
class Drive {
 public:
  virtual ~Drive() = default;
  virtual Result<graph::Item> Item(const Context& ctx, std::string_view driveID, std::string_view itemID) = 0;
  // Fills all of `buf` with the file's bytes from `offset` on, provided the
  // file still has `expected`'s Size and Tag.
  virtual Err ReadAt(const Context& ctx, std::string_view driveID, std::string_view itemID,
                     const graph::Item& expected, std::span<uint8_t> buf, int64_t offset) = 0;
};

// A reader with `tokens` bound to the "files" resource. No `hc` means the
// shared transport, no `clock` the system clock; `slots` bounds the
// metadata requests in flight at once. Safe for any number of threads.
std::shared_ptr<Drive> NewDrive(TokenFunc tokens, std::shared_ptr<net::Transport> hc, tuning t = DriveTuning,
                                std::function<Time()> clock = {}, int slots = 4);

// Installs `report` as what the drive reader calls with a token that Graph
// refused, so that the session can forget it. Does nothing for a Drive
// that NewDrive did not make.
void OnRejected(Drive& d, std::function<void(const std::string& token)> report);

}  // namespace zelvo::graph
