// URL parsing (through libcurl's URL parser) and percent-encoding, for the
// checks clients make on addresses they are given or handed by a server.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/errors.h"

namespace zelvo::net {

extern const Err ErrBadURL;  // "net: ongeldige URL"

// An absolute hierarchical URL ("scheme://authority/path?query#fragment").
// Parts are as written, not percent-decoded, except the scheme (lower case).
struct URL {
  std::string scheme;
  bool hasUser = false;  // user information present, even if empty
  std::string host;      // an IPv6 address keeps its brackets
  std::string port;      // empty when none is written
  std::string path;      // "/" when none is written
  std::optional<std::string> query;     // present even when empty ("?")
  std::optional<std::string> fragment;  // present when not empty

  // host, or host:port.
  std::string Authority() const { return port.empty() ? host : host + ":" + port; }
};

// Parses an absolute URL with any scheme. Opaque forms ("mailto:x",
// "https:host") and URLs without a host are refused with ErrBadURL.
Result<URL> ParseURL(std::string_view text);

// Percent-encodes every byte except the unreserved ones (A-Z a-z 0-9 - . _ ~),
// with upper-case hex digits: safe as a path segment and as a query component.
std::string Escape(std::string_view s);

// The lower-case "scheme://authority" of a URL text, or empty when it has
// no "://" part. Cheap: no full parse.
std::string OriginOf(std::string_view url);

}  // namespace zelvo::net
