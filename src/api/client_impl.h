// Inside the service client: the request path every operation goes
// through, the JSON decoders of the records, and the storage URL checks.
#pragma once

#include <optional>
#include <span>
#include <string>

#include "api/client.h"
#include "base/json.h"
#include "net/http.h"
#include "net/url.h"

namespace zelvo::api {

// What is kept of response bodies. A body longer than what is kept is
// drained by the transport: it reads at most 64 KiB more and throws it
// away, then closes the connection if the body still goes on.
inline constexpr size_t kErrorBody = 65'536;            // what errorFrom reads
inline constexpr size_t kJSONBody = 4 * 1024 * 1024 + 1;  // a body this long is too long
inline constexpr size_t kManifestBody = 1024 * 1024 + 1;  // likewise for a sealed manifest

// Keeps `keep` bytes of a 2xx body and what errorFrom reads of any other.
net::BodyLimit okLimit(size_t keep);
// For answers the client does not read: keeps nothing of a 2xx body.
inline net::BodyLimit drain() { return okLimit(0); }

// The Error of a non-2xx answer: its status, "http_" + status or the
// body's "error", the body's "missing" and the Retry-After delay.
Err errorFrom(const net::Response& r);

Err badResponse(int status, Err cause = {});

// One request of the service protocol.
struct call {
  std::string method = "GET";
  std::string path;  // below "/api/v1"
  bool noAuth = false;
  std::optional<json::Ordered> body;               // sent as application/json
  std::optional<std::span<const uint8_t>> raw;     // else sent as application/octet-stream
  net::Headers extra;
  std::string accept;  // "application/json" when empty
};

// Record decoders with the reading rules of the protocol.
Err decode(const json::Value& v, Config& out);
Err decode(const json::Value& v, Me& out);
Err decode(const json::Value& v, Box& out);
Err decode(const json::Value& v, Ticket& out);
Err decode(const json::Value& v, PartURLs& out);
Err decode(const json::Value& v, std::vector<Box>& out);  // {"boxes": [...]}
// The answer to storing a manifest.
struct versionAnswer {
  int64_t version = 0;  // "version"
};
Err decode(const json::Value& v, versionAnswer& out);

class client final : public Client {
 public:
  client(std::string base, bool plainHTTP, TokenSource tokens, std::shared_ptr<net::Transport> hc,
         std::string userAgent)
      : base_(std::move(base)),
        plainHTTP_(plainHTTP),
        tokens_(std::move(tokens)),
        hc_(std::move(hc)),
        userAgent_(std::move(userAgent)) {}

  Result<api::Config> Config(const Context& ctx) override;
  Result<api::Me> Me(const Context& ctx) override;
  Result<std::vector<api::Box>> ListBoxes(const Context& ctx) override;
  Result<api::Box> Box(const Context& ctx, std::string_view boxID) override;
  Result<api::Box> CreateBox(const Context& ctx, std::string_view boxID, std::string_view recipientEmail,
                             const Time& expiresAt) override;
  Err DeleteBox(const Context& ctx, std::string_view boxID) override;
  Result<SealedManifest> Manifest(const Context& ctx, std::string_view boxID) override;
  Result<int64_t> PutManifest(const Context& ctx, std::string_view boxID, std::span<const uint8_t> sealed,
                              int64_t baseVersion) override;
  Result<Ticket> RegisterFile(const Context& ctx, std::string_view boxID, std::string_view fileID, int64_t chunks,
                              int64_t cipherSize) override;
  Result<api::PartURLs> PartURLs(const Context& ctx, std::string_view boxID, std::string_view fileID,
                                 std::span<const int64_t> parts) override;
  Err CompleteFile(const Context& ctx, std::string_view boxID, std::string_view fileID) override;
  Err DeleteFile(const Context& ctx, std::string_view boxID, std::string_view fileID) override;
  Result<api::Box> Share(const Context& ctx, std::string_view boxID, int64_t manifestVersion, int64_t fileCount,
                         const std::vector<std::string>& recipients) override;
  Result<api::Box> Revoke(const Context& ctx, std::string_view boxID) override;
  Err PutBlock(const Context& ctx, std::string_view urlTemplate, int64_t index,
               std::span<const uint8_t> sealed) override;
  Err PutPart(const Context& ctx, std::string_view partURL, std::span<const std::span<const uint8_t>> sealed) override;

  // Storage URL checks. Both carry credentials in their query, so plain
  // http is allowed only when the server's own address is http.
  bool validTemplate(std::string_view tmpl) const;
  bool validPartURL(std::string_view url) const;

 private:
  // `do`: builds the request, adds the token, sends it. The raw answer.
  Result<net::Response> doRequest(const Context& ctx, const call& c, net::BodyLimit keep) const;
  // doRequest, then the status test: a non-2xx answer becomes errorFrom's Error.
  Result<net::Response> send(const Context& ctx, const call& c, size_t keep) const;
  // send, then the body decoded into T.
  template <class T>
  Result<T> getJSON(const Context& ctx, const call& c) const;
  // send, and the body thrown away.
  Err none(const Context& ctx, const call& c) const;
  // A direct storage upload.
  Err storagePut(const Context& ctx, net::Request req) const;
  Result<api::Box> box(const Context& ctx, const call& c) const;
  Err checkTicket(Ticket& t, int64_t chunks) const;

  const std::string base_;  // the origin, as Origin gave it
  const bool plainHTTP_;    // the origin is http
  const TokenSource tokens_;
  const std::shared_ptr<net::Transport> hc_;
  const std::string userAgent_;
};

template <class T>
Result<T> client::getJSON(const Context& ctx, const call& c) const {
  auto r = send(ctx, c, kJSONBody);
  if (!r) return Fail(r.error());
  if (r->body.size() >= kJSONBody) return Fail(badResponse(r->status));
  auto v = json::Parse(r->Text());
  if (!v) return Fail(badResponse(r->status, v.error()));
  T out{};
  if (Err e = decode(*v, out)) return Fail(badResponse(r->status, e));
  return out;
}

}  // namespace zelvo::api
