/*
 * Pins how URL text is split into parts or refused, which bytes are percent-escaped, and how a URL
 * is cut down to its origin.
 */
#include "net/url.h"

#include <gtest/gtest.h>

#include "support/matchers.h"

namespace zelvo::net {
namespace {

using zelvo::testing::IsErr;

TEST(ParseURL, Parts) {
  auto u = ParseURL("HTTPS://user:pw@Example.COM:8443/a/b?x=1&y=%2F#frag");
  ASSERT_OK(u);
  EXPECT_EQ(u->scheme, "https");
  EXPECT_TRUE(u->hasUser);
  // The scheme comes back in lower case, but the host keeps the case it was written in.
  EXPECT_EQ(u->Authority(), "Example.COM:8443");
  EXPECT_EQ(u->path, "/a/b");
  // Splitting doesn't decode: %2F stays three characters.
  EXPECT_EQ(u->query, "x=1&y=%2F");
  EXPECT_EQ(u->fragment, "frag");

  auto plain = ParseURL("http://[::1]:8080");
  ASSERT_OK(plain);
  EXPECT_EQ(plain->Authority(), "[::1]:8080");
  // With nothing after the authority, the path becomes "/", while query and fragment stay unset.
  EXPECT_EQ(plain->path, "/");
  EXPECT_FALSE(plain->hasUser);
  EXPECT_FALSE(plain->query);
  EXPECT_FALSE(plain->fragment);

  auto anon = ParseURL("https://@host/");
  ASSERT_OK(anon);
  EXPECT_TRUE(anon->hasUser);  // an empty user is still user information
}

TEST(ParseURL, Refused) {
  for (const char* text : {"", "example.com", "https:example.com", "https:/example.com", "mailto:a@b",
                           "https://", "https:///path", "http://host:99999/", "https://h/a b"}) {
    EXPECT_THAT(ErrOf(ParseURL(text)), IsErr(ErrBadURL)) << text;
  }
}

TEST(Escape, OnlyUnreservedStay) {
  EXPECT_EQ(Escape("aZ09-._~"), "aZ09-._~");
  EXPECT_EQ(Escape("MDAwMDAwNDI="), "MDAwMDAwNDI%3D");
  EXPECT_EQ(Escape("a/b c?d#e%f+g&h"), "a%2Fb%20c%3Fd%23e%25f%2Bg%26h");
  // Escaping goes byte by byte, so one two-byte UTF-8 character gives two triplets.
  EXPECT_EQ(Escape("\xc3\xa9"), "%C3%A9");
}

TEST(OriginOf, SchemeAndAuthorityInLowerCase) {
  EXPECT_EQ(OriginOf("HTTPS://Graph.Microsoft.com/v1.0/me?x=Y"), "https://graph.microsoft.com");
  EXPECT_EQ(OriginOf("http://127.0.0.1:8080"), "http://127.0.0.1:8080");
  // The authority ends at '?' even without a path.
  EXPECT_EQ(OriginOf("http://h:1?q"), "http://h:1");
  EXPECT_EQ(OriginOf("not a url"), "");
}

}  // namespace
}  // namespace zelvo::net
