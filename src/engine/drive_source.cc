#include "engine/drive_source.h"

#include "core/enums.h"
#include "engine/engine.h"

namespace zelvo::engine {

queue::SourceInfo driveSource::Info() {
  // SharePoint's modification time is not the file's own; the manifest
  // keeps it from the offer, the source reports none.
  return queue::SourceInfo{h_.Name, h_.Size, h_.Type, Time(), core::FileSource::SharePoint};
}

Err driveSource::ReadAt(const Context& ctx, std::span<uint8_t> buf, int64_t offset) {
  graph::Item expected;
  expected.Name = h_.Name;
  expected.Size = h_.Size;
  expected.Type = h_.Type;
  expected.Tag = h_.Remote->Tag;
  return e_.driveError(drive_->ReadAt(ctx, h_.Remote->DriveID, h_.Remote->ItemID, expected, buf, offset));
}

Err driveSource::Verify(const Context& ctx) {
  auto item = drive_->Item(ctx, h_.Remote->DriveID, h_.Remote->ItemID);
  if (!item) return e_.driveError(item.error());
  if (item->IsFolder || item->Size != h_.Size || item->Tag != h_.Remote->Tag) return queue::ErrSourceChanged;
  return {};
}

}  // namespace zelvo::engine
