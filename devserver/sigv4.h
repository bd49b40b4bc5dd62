// Signature Version 4 of S3-compatible object stores: signed requests
// (Authorization header) and presigned URLs (the signature in the query),
// with HMAC-SHA-256 and SHA-256 from OpenSSL.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/time.h"

namespace zelvo::devserver::sigv4 {

// The payload hash of a presigned URL and of a request whose body is not signed.
inline constexpr std::string_view kUnsignedPayload = "UNSIGNED-PAYLOAD";

struct Keys {
  std::string accessKeyId;
  std::string secretKey;
};

// One request to sign. `path` is the absolute path as sent (already
// percent-encoded, e.g. "/bucket/box/file"); `query` holds the raw
// (not yet encoded) names and values; `headers` the lower-case names of
// the headers to sign with their values, "host" among them.
struct Request {
  std::string method;
  std::string path;
  std::map<std::string, std::string> query;
  std::map<std::string, std::string> headers;
  std::string payloadHash;  // hex SHA-256 of the body, or kUnsignedPayload
};

// RFC 3986 percent-encoding of everything but A-Z a-z 0-9 - _ . ~ (and "/"
// unless `slash` says it is encoded too), upper-case hex.
std::string URIEncode(std::string_view s, bool slash = true);

// "20130524T000000Z" and "20130524" of a time in UTC.
std::string AmzDate(const Time& t);

// The canonical request, the string to sign and the signature, for tests
// and for the two forms below.
std::string CanonicalRequest(const Request& r);
std::string StringToSign(const Request& r, const Time& t, std::string_view region, std::string_view service);
std::string Signature(const Keys& k, const Request& r, const Time& t, std::string_view region,
                      std::string_view service);

// Signs `r` as of `t`: adds "x-amz-date" and "x-amz-content-sha256" to its
// headers and returns the Authorization header's value.
std::string Authorize(const Keys& k, Request& r, const Time& t, std::string_view region);

// The query string (without "?") of a presigned URL for `r` (whose only
// signed header is "host"), valid for `expiresSeconds` from `t`: r.query
// with the X-Amz-* parameters and the signature, each encoded.
std::string Presign(const Keys& k, Request r, const Time& t, int64_t expiresSeconds, std::string_view region);

}  // namespace zelvo::devserver::sigv4
