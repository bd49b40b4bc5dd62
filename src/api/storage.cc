// Direct uploads to the storage addresses the service hands out, and the
// checks on those addresses. They bypass "/api/v1" and the bearer token:
// the address is its own authorisation.
#include "api/client_impl.h"

namespace zelvo::api {

namespace {

constexpr std::string_view kPlaceholder = "{blockId}";
constexpr size_t kMinSealed = 16;         // an empty chunk's tag
// 4,194,304 bytes (4 MiB) plus the 16 bytes of a tag.
constexpr size_t kMaxSealed = 4'194'320;  // a full chunk and its tag
// The largest index that BlockID writes in 8 digits; beyond it the ids would differ in length.
constexpr int64_t kMaxBlockIndex = 99'999'999;
constexpr size_t kMaxPartChunks = 8;

// Counts without overlap by moving on past each match. `what` must not be empty, or the search
// would not advance.
size_t count(std::string_view s, std::string_view what) {
  size_t n = 0;
  for (size_t at = s.find(what); at != std::string_view::npos; at = s.find(what, at + what.size())) ++n;
  return n;
}

bool sealedSize(size_t n) { return n >= kMinSealed && n <= kMaxSealed; }

}  // namespace

// Requires the placeholder exactly once, then parses the template with "x" in its place, so that
// what is checked has the shape of the address PutBlock builds. Plain http passes only with
// plainHTTP_.
bool client::validTemplate(std::string_view tmpl) const {
  if (count(tmpl, kPlaceholder) != 1) return false;
  std::string probe(tmpl);
  probe.replace(probe.find(kPlaceholder), kPlaceholder.size(), "x");
  auto u = net::ParseURL(probe);
  if (!u || u->host.empty()) return false;
  return u->scheme == "https" || (u->scheme == "http" && plainHTTP_);
}

bool client::validPartURL(std::string_view url) const {
  auto u = net::ParseURL(url);
  if (!u || u->host.empty() || u->hasUser || u->fragment) return false;
  return u->scheme == "https" || (u->scheme == "http" && plainHTTP_);
}

// The shared end of both uploads: a 2xx is success, a failed exchange gives status 0, and any
// other answer keeps its status and Retry-After delay for the caller.
Err client::storagePut(const Context& ctx, net::Request req) const {
  req.method = "PUT";
  if (!userAgent_.empty()) req.headers.Set("User-Agent", userAgent_);
  req.limit = [](int) { return size_t{0}; };  // storage answers are drained, never read
  auto r = hc_->RoundTrip(ctx, req);
  if (!r) {
    if (ctx.Done()) return ctx.Error();
    return MakeError(0, kUploadFailed, r.error());
  }
  if (r->status >= 200 && r->status <= 299) return {};
  return MakeError(Error{.Status = r->status,
                         .Code = std::string(kUploadFailed),
                         .RetryAfter = retryAfter(r->headers.Value("Retry-After"), Time::Now())});
}

Err client::PutBlock(const Context& ctx, std::string_view urlTemplate, int64_t index,
                     std::span<const uint8_t> sealed) {
  if (!validTemplate(urlTemplate) || index < 0 || index > kMaxBlockIndex || !sealedSize(sealed.size())) {
    return MakeError(0, kUploadFailed);
  }
  std::string url(urlTemplate);
  // The id ends in "=", since 8 digits need base64 padding, so it is escaped before it goes into
  // the address.
  url.replace(url.find(kPlaceholder), kPlaceholder.size(), net::Escape(BlockID(index)));
  net::Request req;
  req.url = std::move(url);
  req.SetBody(sealed);
  req.headers.Set("Content-Type", "application/octet-stream");
  return storagePut(ctx, std::move(req));
}

Err client::PutPart(const Context& ctx, std::string_view partURL, std::span<const std::span<const uint8_t>> sealed) {
  if (!validPartURL(partURL) || sealed.empty() || sealed.size() > kMaxPartChunks) return MakeError(0, kUploadFailed);
  net::Body body;
  for (const auto& chunk : sealed) {
    // One chunk of the wrong size refuses the whole part before anything is sent.
    if (!sealedSize(chunk.size())) return MakeError(0, kUploadFailed);
    body.push_back(chunk);
  }
  net::Request req;
  req.url = std::string(partURL);
  req.body = std::move(body);  // Content-Length is the total; no Content-Type
  return storagePut(ctx, std::move(req));
}

}  // namespace zelvo::api
