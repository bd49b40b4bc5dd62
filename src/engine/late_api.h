// The queue's uploader role: reaches whatever server connection is
// current, since the queue is created before any connection exists.
#pragma once

#include "queue/manager.h"

namespace zelvo::engine {

class Engine;

class lateAPI final : public queue::Uploader {
 public:
  explicit lateAPI(Engine& e) : e_(e) {}

  Result<api::Ticket> RegisterFile(const Context& ctx, std::string_view boxID, std::string_view fileID, int64_t chunks,
                                   int64_t cipherSize) override;
  Result<api::PartURLs> PartURLs(const Context& ctx, std::string_view boxID, std::string_view fileID,
                                 std::span<const int64_t> parts) override;
  Err PutBlock(const Context& ctx, std::string_view urlTemplate, int64_t index,
               std::span<const uint8_t> sealed) override;
  Err PutPart(const Context& ctx, std::string_view partURL, std::span<const std::span<const uint8_t>> sealed) override;
  Err CompleteFile(const Context& ctx, std::string_view boxID, std::string_view fileID) override;

 private:
  // A failure that already is an engine record (an expired session reported
  // by the token source, say) has its side effects applied; the service
  // client's own records pass as they are, for the queue to classify.
  template <class T>
  Result<T> observed(Result<T> r);
  Err observed(Err err);

  Engine& e_;
};

}  // namespace zelvo::engine
