// The HTTP exchange the program's clients are built on: a request in, a
// bounded response or an error out, behind one Transport interface that
// wrappers (the online watcher, test redirection) can stand around.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/errors.h"

namespace zelvo::net {

// Every failure of the transport itself (connection, TLS, protocol, no
// response headers in time) is reachable as this. A cancelled or expired
// context is not: the caller gets the context's own error instead.
extern const Err ErrTransport;  // "net: overdracht mislukt"

// A request that cannot be sent as it is (a method, header or URL that is
// not valid HTTP). Nothing was sent.
extern const Err ErrBadRequest;  // "net: ongeldig verzoek"

// A proxy on the way asked for credentials (407), which the program does
// not have. Also reachable as ErrTransport.
extern const Err ErrProxyAuth;  // "net: de proxy vraagt om aanmelding: ..."

// The payload of a transport failure: the libcurl result code, for callers
// that tell TLS or name failures apart.
struct TransportError {
  int curlCode = 0;
  // No byte moved for the stall bound: the connection was given up.
  bool stalled = false;
};

// Header fields in the order given; names compare without regard to case.
class Headers {
 public:
  // The first value of `name`, or nullopt.
  std::optional<std::string> Get(std::string_view name) const;
  // The first value of `name`, or empty.
  std::string Value(std::string_view name) const { return Get(name).value_or(""); }
  bool Has(std::string_view name) const { return Get(name).has_value(); }
  // Replaces every field of `name` with one holding `value`.
  void Set(std::string_view name, std::string_view value);
  void Add(std::string_view name, std::string_view value);
  void Del(std::string_view name);
  // Overwrites the values of `name` with zeros, then removes them: for credentials.
  void Wipe(std::string_view name);
  void Clear() { fields_.clear(); }

  const std::vector<std::pair<std::string, std::string>>& Fields() const { return fields_; }

 private:
  std::vector<std::pair<std::string, std::string>> fields_;
};

// A request body borrowed from the caller and sent piece after piece as
// one body, so that large sealed chunks are never copied into a request.
using Body = std::vector<std::span<const uint8_t>>;

// How many bytes of a response body to keep, by status code.
using BodyLimit = std::function<size_t(int status)>;

// The bytes kept of a response body when a request names no limit.
inline constexpr size_t kDefaultBodyLimit = 64 * 1024;
// What is read and thrown away past the kept bytes so that the connection
// can serve the next request; a longer body closes the connection instead.
inline constexpr size_t kDiscardLimit = 64 * 1024;

struct Request {
  std::string method = "GET";
  std::string url;
  Headers headers;
  // No body when empty; an empty Body (no pieces) is a body of length 0.
  // POST, PUT and PATCH without a body are sent with a body of length 0.
  std::optional<Body> body;
  // Bytes kept of the response body; kDefaultBodyLimit when not set.
  BodyLimit limit;

  // The total length of the body.
  int64_t BodyLength() const;
  // Borrows `data` as the whole body.
  void SetBody(std::span<const uint8_t> data) { body = Body{data}; }
};

struct Response {
  int status = 0;
  Headers headers;
  // At most the request's limit of bytes.
  std::vector<uint8_t> body;
  // Whether the body went on past the limit.
  bool truncated = false;

  std::string_view Text() const {
    return std::string_view(reinterpret_cast<const char*>(body.data()), body.size());
  }
};

// One HTTP exchange. Safe for many concurrent callers. A context that ends
// aborts the exchange promptly and RoundTrip then returns its error.
class Transport {
 public:
  virtual ~Transport() = default;
  virtual Result<Response> RoundTrip(const Context& ctx, const Request& req) = 0;
};

using RoundTripFunc = std::function<Result<Response>(const Context&, const Request&)>;

// A transport made of a function.
class TransportFunc final : public Transport {
 public:
  explicit TransportFunc(RoundTripFunc f) : f_(std::move(f)) {}
  Result<Response> RoundTrip(const Context& ctx, const Request& req) override { return f_(ctx, req); }

 private:
  RoundTripFunc f_;
};

// A function that sees every exchange and decides what to do with it,
// usually passing it on to `inner` and looking at the outcome.
using InterceptFunc = std::function<Result<Response>(const Context&, const Request&, Transport& inner)>;

// Wraps `inner` in `f`.
std::shared_ptr<Transport> Intercept(std::shared_ptr<Transport> inner, InterceptFunc f);

// Sends requests for some origins elsewhere: `routes` maps an origin
// ("https://graph.microsoft.com", scheme and host[:port], any case) to
// another ("http://127.0.0.1:41234"); path and query are kept. Requests to
// other origins pass unchanged. For tests that stand in for outside hosts.
std::shared_ptr<Transport> Redirect(std::shared_ptr<Transport> inner,
                                    std::map<std::string, std::string> routes);

}  // namespace zelvo::net
