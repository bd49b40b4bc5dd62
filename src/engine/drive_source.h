// The source of a SharePoint job: reads the drive item the job was made
// for, and refuses as soon as the item is no longer that version.
#pragma once

#include <memory>

#include "graph/drive.h"
#include "queue/jobfile.h"
#include "queue/source.h"

namespace zelvo::engine {

class Engine;

class driveSource final : public queue::Source {
 public:
  // `h` must have a Remote.
  driveSource(Engine& e, std::shared_ptr<graph::Drive> drive, queue::Header h)
      : e_(e), drive_(std::move(drive)), h_(std::move(h)) {}

  queue::SourceInfo Info() override;
  Err ReadAt(const Context& ctx, std::span<uint8_t> buf, int64_t offset) override;
  Err Verify(const Context& ctx) override;
  Err Close() override { return {}; }

 private:
  Engine& e_;
  const std::shared_ptr<graph::Drive> drive_;
  const queue::Header h_;
};

}  // namespace zelvo::engine
