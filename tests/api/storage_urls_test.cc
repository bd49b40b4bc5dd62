// The checks on storage addresses, for a server on https and one on http.
#include <gtest/gtest.h>

#include "api/client_impl.h"

namespace zelvo::api {
namespace {

// The transport fails every request, so the checks can only judge the text of an address.
// `plainHTTP` isn't derived here: callers must pass the value that fits the origin's scheme.
client clientFor(const std::string& origin, bool plainHTTP) {
  auto never = std::make_shared<net::TransportFunc>(
      [](const Context&, const net::Request&) -> Result<net::Response> { return Fail(net::ErrTransport); });
  return client(origin, plainHTTP, [](const Context&) -> Result<std::string> { return std::string("t"); }, never, "");
}

struct Case {
  std::string url;
  bool underHTTPS, underHTTP;  // accepted with a server on https, on http
};

// Both clients accept https, in either letter case, and only the one with a plain-http server
// accepts http. User info, a fragment, another scheme, an empty host or a missing scheme is
// refused by both.
TEST(StorageURLs, PartURLs) {
  client tls = clientFor("https://zelvo.example", false), plain = clientFor("http://127.0.0.1:8080", true);
  std::vector<Case> cases = {
      {"https://store.example/c/f?partNumber=1&sig=a%2Fb", true, true},
      {"http://store.example/c/f?sig=x", false, true},
      {"HTTPS://store.example/f", true, true},
      {"https://u@store.example/f", false, false},
      {"https://u:p@store.example/f", false, false},
      {"https://store.example/f#frag", false, false},
      {"ftp://store.example/f", false, false},
      {"https:///f", false, false},
      {"store.example/f", false, false},
  };
  // Each address goes to both clients, so a row also shows whether the server's scheme makes a
  // difference.
  for (const auto& c : cases) {
    EXPECT_EQ(tls.validPartURL(c.url), c.underHTTPS) << c.url;
    EXPECT_EQ(plain.validPartURL(c.url), c.underHTTP) << c.url;
  }
}

// Templates follow the same scheme and host rules and must also hold the placeholder exactly once,
// in the path or the query. Its case counts: {blockid} is no placeholder, and the parameter name
// in "blockid={blockId}" doesn't count as a second one.
TEST(StorageURLs, BlockTemplates) {
  client tls = clientFor("https://zelvo.example", false), plain = clientFor("http://127.0.0.1:8080", true);
  std::vector<Case> cases = {
      {"https://store.example/c/f?comp=block&blockid={blockId}&sig=a%2Fb", true, true},
      {"https://store.example/c/{blockId}", true, true},
      // The query holds storage credentials: plain http only beside a plain-http server.
      {"http://store.example/c/f?blockid={blockId}&sig=x", false, true},
      {"https://store.example/{blockId}/{blockId}", false, false},
      {"https://store.example/c/f", false, false},
      {"https://store.example/c/{blockid}", false, false},
      {"ftp://store.example/{blockId}", false, false},
      {"https:///{blockId}", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(tls.validTemplate(c.url), c.underHTTPS) << c.url;
    EXPECT_EQ(plain.validTemplate(c.url), c.underHTTP) << c.url;
  }
}

}  // namespace
}  // namespace zelvo::api
