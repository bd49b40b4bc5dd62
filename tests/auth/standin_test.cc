// The stand-in's signed API tokens, as the session receives them: the form
// the development service checks, under the given key and account, for the
// API scope only; refreshes give fresh tokens.
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <gtest/gtest.h>

#include "auth/harness.h"
#include "base/base64.h"
#include "base/json.h"
#include "support/matchers.h"

namespace zelvo::auth::testing {
namespace {

const std::string kKey = "a key of at least thirty-two bytes for API tokens";

// The payload of a token whose signature under `key` holds; null otherwise.
json::Value Verified(const std::string& key, const std::string& token) {
  size_t dot = token.find('.');
  if (dot == std::string::npos || token.find('.', dot + 1) != std::string::npos) return {};
  std::string part = token.substr(0, dot);
  auto sig = base64::DecodeURL(token.substr(dot + 1));
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(part.data()),
       part.size(), mac, &n);
  if (!sig || sig->size() != n || CRYPTO_memcmp(sig->data(), mac, n) != 0) return {};
  auto text = base64::DecodeURL(part);
  if (!text) return {};
  auto v = json::Parse(*text);
  return v ? *v : json::Value();
}

using StandinTest = AuthTest;

TEST_F(StandinTest, SignsTheAPITokensForTheAccountAndLeavesTheOthersOpaque) {
  entra.Set({.expiresIn = 1800});
  entra.SignAPITokens(std::string(kAPIScope), kKey, {"ada@contoso.example", "Ada Lovelace", "contoso-tenant"});
  const int64_t before = Time::Now().Unix();
  SignedIn();  // the restore's refresh for "api"
  auto api = sess->Token(Background(), "api");
  ASSERT_OK(api);

  json::Value p = Verified(kKey, *api);
  ASSERT_TRUE(p.is_object()) << *api;
  EXPECT_EQ(p["upn"], "ada@contoso.example");
  EXPECT_EQ(p["preferred_username"], "ada@contoso.example");
  EXPECT_EQ(p["name"], "Ada Lovelace");
  EXPECT_EQ(p["tid"], "contoso-tenant");
  EXPECT_EQ(p["aud"], "api://6731de76-14a6-49ae-97bc-6eba6914391e");
  EXPECT_EQ(p["scp"], "access_as_user");
  ASSERT_TRUE(p["exp"].is_number_integer());
  EXPECT_GE(p["exp"].get<int64_t>(), before + 1800);
  EXPECT_LE(p["exp"].get<int64_t>(), Time::Now().Unix() + 1800);
  EXPECT_FALSE(Verified("another key of at least thirty-two bytes", *api).is_object());

  auto graph = sess->Token(Background(), "graph");
  ASSERT_OK(graph);
  EXPECT_EQ(graph->rfind("at-", 0), 0u) << *graph;

  // A second refresh gives another token of the same account.
  sess->Invalidate("api", *api);
  auto again = sess->Token(Background(), "api");
  ASSERT_OK(again);
  EXPECT_NE(*again, *api);
  EXPECT_EQ(Verified(kKey, *again)["upn"], "ada@contoso.example");
  // Like every token handed out, the signed ones are known to the leak checks.
  auto issued = entra.Issued();
  EXPECT_NE(std::find(issued.begin(), issued.end(), *again), issued.end());
}

TEST_F(StandinTest, WithoutSigningTheAPITokensStayOpaque) {
  SignedIn();
  auto api = sess->Token(Background(), "api");
  ASSERT_OK(api);
  EXPECT_EQ(api->rfind("at-", 0), 0u) << *api;
}

}  // namespace
}  // namespace zelvo::auth::testing
