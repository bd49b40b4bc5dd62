// The request path of the service protocol: building a request under
// "/api/v1", the bearer token, the status test and the error body.
#include "api/client_impl.h"
#include "base/random.h"

namespace zelvo::api {

namespace {

std::span<const uint8_t> bytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

bool ok(int status) { return status >= 200 && status <= 299; }

}  // namespace

// The limit is picked once the status is known: `keep` bytes for a 2xx answer, kErrorBody for the
// rest. A caller that keeps nothing of a success still gets the error text that errorFrom reads.
net::BodyLimit okLimit(size_t keep) {
  return [keep](int status) { return ok(status) ? keep : kErrorBody; };
}

Err badResponse(int status, Err cause) { return MakeError(status, kBadResponse, std::move(cause)); }

// Starts from a code made of the status, such as "http_503", and lets the body replace it. A body
// that is not JSON, fails the reader or has an empty "error" leaves that fallback in place.
Err errorFrom(const net::Response& r) {
  Error e{.Status = r.status,
          .Code = "http_" + std::to_string(r.status),
          .RetryAfter = retryAfter(r.headers.Value("Retry-After"), Time::Now())};
  std::string_view body = r.Text().substr(0, kErrorBody);
  if (auto v = json::Parse(body)) {
    std::string code;
    std::vector<int64_t> missing;
    // Done returns an error, so "!" means the body was read. The members go into locals first, so
    // that a body that fails halfway changes nothing in the error.
    if (!json::Reader(*v).Str("error", code).IntList("missing", missing).Done()) {
      if (!code.empty()) e.Code = std::move(code);
      e.Missing = std::move(missing);
    }
  }
  return MakeError(std::move(e));
}

Result<net::Response> client::doRequest(const Context& ctx, const call& c, net::BodyLimit keep) const {
  net::Request req;
  req.method = c.method;
  req.url = base_ + "/api/v1" + c.path;
  req.limit = std::move(keep);
  std::string encoded;  // outlives the exchange: the request borrows it
  std::string contentType;
  if (c.body) {
    encoded = json::Encode(*c.body);
    req.SetBody(bytes(encoded));
    contentType = "application/json";
  } else if (c.raw) {
    req.SetBody(*c.raw);
    contentType = "application/octet-stream";
  }
  req.headers.Set("Accept", c.accept.empty() ? "application/json" : c.accept);
  if (!contentType.empty()) req.headers.Set("Content-Type", contentType);
  if (!userAgent_.empty()) req.headers.Set("User-Agent", userAgent_);
  for (const auto& [k, v] : c.extra.Fields()) req.headers.Set(k, v);

  if (!c.noAuth) {
    auto token = tokens_(ctx);
    if (!token) return Fail(token.error());
    std::string auth = "Bearer " + *token;
    Wipe(*token);
    req.headers.Set("Authorization", auth);
    Wipe(auth);
  }
  auto r = hc_->RoundTrip(ctx, req);
  // Done before the result is looked at, so that the failure returns leave no token in the request
  // either.
  req.headers.Wipe("Authorization");
  if (!r) {
    // Asked first, so that a call whose context ended reports the context's own error and not
    // kNetwork.
    if (ctx.Done()) return Fail(ctx.Error());
    if (Is(r.error(), net::ErrBadRequest)) return Fail(Wrap("verzoek maken", r.error()));
    return Fail(MakeError(0, kNetwork, r.error()));
  }
  return r;
}

Result<net::Response> client::send(const Context& ctx, const call& c, size_t keep) const {
  auto r = doRequest(ctx, c, okLimit(keep));
  if (!r) return r;
  if (!ok(r->status)) return Fail(errorFrom(*r));
  return r;
}

Err client::none(const Context& ctx, const call& c) const {
  auto r = send(ctx, c, 0);  // the body is drained
  return r ? Err() : r.error();
}

}  // namespace zelvo::api
