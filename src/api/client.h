// The service client: every request of the service's REST protocol under
// "/api/v1" of one server, and the direct uploads to the storage addresses
// the service hands out. Safe for concurrent use; it never retries.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "api/error.h"
#include "api/records.h"
#include "api/wire.h"
#include "base/context.h"
#include "base/errors.h"
#include "base/time.h"
#include "net/http.h"

namespace zelvo::api {

extern const Err ErrNoTokens;  // "api: geen bron voor tokens"

// The access token of the signed-in account.
using TokenSource = std::function<Result<std::string>(const Context&)>;

// Every failure is an Err carrying Error (see error.h), except a failing
// token source (its error as it is) and an ended context (its own error).
class Client {
 public:
  virtual ~Client() = default;

  // The server's settings; sent without Authorization.
  virtual Result<api::Config> Config(const Context& ctx) = 0;
  virtual Result<api::Me> Me(const Context& ctx) = 0;
  virtual Result<std::vector<api::Box>> ListBoxes(const Context& ctx) = 0;
  virtual Result<api::Box> Box(const Context& ctx, std::string_view boxID) = 0;
  virtual Result<api::Box> CreateBox(const Context& ctx, std::string_view boxID, std::string_view recipientEmail,
                                     const Time& expiresAt) = 0;
  virtual Err DeleteBox(const Context& ctx, std::string_view boxID) = 0;

  // The sealed manifest; Found is false (and no error) when there is none.
  virtual Result<SealedManifest> Manifest(const Context& ctx, std::string_view boxID) = 0;
  // Stores a manifest: a new one when baseVersion is 0 or less, otherwise
  // only over that version (a 412 Error when it moved on). Gives the new version.
  virtual Result<int64_t> PutManifest(const Context& ctx, std::string_view boxID, std::span<const uint8_t> sealed,
                                      int64_t baseVersion) = 0;

  virtual Result<Ticket> RegisterFile(const Context& ctx, std::string_view boxID, std::string_view fileID,
                                      int64_t chunks, int64_t cipherSize) = 0;
  // URLs for 1 to 64 parts; the service may answer fewer.
  virtual Result<api::PartURLs> PartURLs(const Context& ctx, std::string_view boxID, std::string_view fileID,
                                         std::span<const int64_t> parts) = 0;
  virtual Err CompleteFile(const Context& ctx, std::string_view boxID, std::string_view fileID) = 0;
  virtual Err DeleteFile(const Context& ctx, std::string_view boxID, std::string_view fileID) = 0;

  virtual Result<api::Box> Share(const Context& ctx, std::string_view boxID, int64_t manifestVersion,
                                 int64_t fileCount, const std::vector<std::string>& recipients) = 0;
  virtual Result<api::Box> Revoke(const Context& ctx, std::string_view boxID) = 0;

  // Uploads one sealed chunk (16 to 4,194,320 bytes) as block `index` to
  // the ticket's URL template; no Authorization is sent.
  virtual Err PutBlock(const Context& ctx, std::string_view urlTemplate, int64_t index,
                       std::span<const uint8_t> sealed) = 0;
  // Uploads 1 to 8 sealed chunks back to back as one part.
  virtual Err PutPart(const Context& ctx, std::string_view partURL,
                      std::span<const std::span<const uint8_t>> sealed) = 0;
};

// A client for the server at `server` (normalised by Origin). With no
// transport the shared default one is used. `userAgent` may be empty.
Result<std::shared_ptr<Client>> New(std::string_view server, TokenSource tokens,
                                    std::shared_ptr<net::Transport> hc = nullptr, std::string userAgent = {});

}  // namespace zelvo::api
