// The uploader role served by a service client, for a queue that talks to
// one server directly (tests, benchmarks, tools).
#include "queue/manager.h"

namespace zelvo::queue {

namespace {

// Adapts api::Client to the Uploader interface: each method passes its arguments straight on and
// returns the client's result or error untouched. It adds no retries and no locking, so whether
// calls may overlap depends on the client alone.
class clientUploader final : public Uploader {
 public:
  explicit clientUploader(std::shared_ptr<api::Client> c) : c_(std::move(c)) {}

  Result<api::Ticket> RegisterFile(const Context& ctx, std::string_view boxID, std::string_view fileID, int64_t chunks,
                                   int64_t cipherSize) override {
    return c_->RegisterFile(ctx, boxID, fileID, chunks, cipherSize);
  }
  Result<api::PartURLs> PartURLs(const Context& ctx, std::string_view boxID, std::string_view fileID,
                                 std::span<const int64_t> parts) override {
    return c_->PartURLs(ctx, boxID, fileID, parts);
  }
  Err PutBlock(const Context& ctx, std::string_view urlTemplate, int64_t index,
               std::span<const uint8_t> sealed) override {
    return c_->PutBlock(ctx, urlTemplate, index, sealed);
  }
  // The pieces stay borrowed from the caller and are handed on as a list, without being joined
  // into one buffer here.
  Err PutPart(const Context& ctx, std::string_view partURL, std::span<const std::span<const uint8_t>> sealed) override {
    return c_->PutPart(ctx, partURL, sealed);
  }
  Err CompleteFile(const Context& ctx, std::string_view boxID, std::string_view fileID) override {
    return c_->CompleteFile(ctx, boxID, fileID);
  }

 private:
  std::shared_ptr<api::Client> c_;
};

}  // namespace

// `client` must not be null: nothing checks it here, and the first call would dereference it.
std::unique_ptr<Uploader> ClientUploader(std::shared_ptr<api::Client> client) {
  return std::make_unique<clientUploader>(std::move(client));
}

}  // namespace zelvo::queue
