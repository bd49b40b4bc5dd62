// The sign-in mode "entra": the configuration it hands out, and the check
// of signed access tokens (signature, expiry on the service's clock, the
// account claims), with the other mode's bearer refused both ways.
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <functional>
#include <mutex>

#include <gtest/gtest.h>

#include "base/base64.h"
#include "fixture.h"
#include "support/matchers.h"
#include "support/memlog.h"

namespace zelvo::devserver::testing {
namespace {

const std::string kClientId = "6731de76-14a6-49ae-97bc-6eba6914391e";
const std::string kAuthority = "https://login.microsoftonline.com/contoso.onmicrosoft.com";
const std::string kScope = "api://6731de76-14a6-49ae-97bc-6eba6914391e/access_as_user";
const std::string kKey = "0123456789abcdef0123456789abcdef-test-key";
const std::string kTenant = "72f988bf-86f1-41af-91ab-2d7cd011db47";

// The issuing side, written here from the rule rather than taken from the
// service: base64url(payload) "." base64url(HMAC-SHA-256(key, that text)).
std::string Sign(const std::string& key, const std::string& payloadText) {
  std::string part = base64::EncodeURL(payloadText);
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(part.data()),
       part.size(), mac, &n);
  return part + "." + base64::EncodeURL(std::span<const uint8_t>(mac, n));
}
std::string Sign(const std::string& key, const json::Ordered& payload) { return Sign(key, json::Encode(payload)); }

json::Ordered Claims(const std::string& upn, int64_t lifetime = 3600) {
  return Obj({{"upn", upn}, {"name", "Ada Lovelace"}, {"tid", kTenant}, {"exp", Time::Now().Unix() + lifetime}});
}

httplib::Headers Bearer(const std::string& token) { return {{"Authorization", "Bearer " + token}}; }

class EntraTest : public DevServerTest {
 protected:
  void SetUp() override { Start(EntraOptions()); }

  Options EntraOptions() const {
    Options o = BaseOptions();
    o.authMode = "entra";
    o.entra = EntraSettings{kClientId, kAuthority, kScope, kKey};
    o.logger = log::Logger::JSON(lines_);
    return o;
  }

  Resp Me(const std::string& token) const { return api().Do("GET", "/api/v1/me", {}, Bearer(token), ""); }

  std::shared_ptr<zelvo::testing::MemoryLog> lines_ = std::make_shared<zelvo::testing::MemoryLog>();
};

TEST_F(EntraTest, ConfigNamesTheEntraSettingsWithoutSignIn) {
  Resp r = api().Get("/api/v1/config", "");
  ASSERT_EQ(r.status, 200);
  auto c = r.json();
  EXPECT_EQ(c["authMode"], "entra");
  EXPECT_EQ(c["entra"]["clientId"], kClientId);
  EXPECT_EQ(c["entra"]["authority"], kAuthority);
  EXPECT_EQ(c["entra"]["apiScope"], kScope);
  EXPECT_EQ(c["chunkSize"], 4194304);
  EXPECT_EQ(r.body.find(kKey), std::string::npos);
}

TEST_F(EntraTest, OnlyWellSignedCurrentTokensWithTheAccountClaimsAreTaken) {
  const int64_t now = Time::Now().Unix();
  auto with = [](json::Ordered o, const std::function<void(json::Ordered&)>& change) {
    change(o);
    return o;
  };
  const json::Ordered good = Claims("Ada@Contoso.Example");
  const std::string goodToken = Sign(kKey, good);
  const std::string goodPart = goodToken.substr(0, goodToken.find('.'));
  const std::string goodSig = goodToken.substr(goodToken.find('.') + 1);
  const std::string eveToken = Sign(kKey, Claims("eve@contoso.example"));

  struct Case {
    std::string name;
    std::string token;
    std::string email;  // empty: refused with 401
  } cases[] = {
      {"upn", goodToken, "ada@contoso.example"},
      {"preferred_username when there is no upn",
       Sign(kKey, with(good, [](auto& o) {
              o.erase("upn");
              o["preferred_username"] = "grace@contoso.example";
            })),
       "grace@contoso.example"},
      {"upn before preferred_username",
       Sign(kKey, with(good, [](auto& o) { o["preferred_username"] = "grace@contoso.example"; })),
       "ada@contoso.example"},
      {"another key", Sign("another key of thirty-two bytes or more", good), ""},
      {"payload changed after signing", eveToken.substr(0, eveToken.find('.') + 1) + goodSig, ""},
      {"signature cut short", goodToken.substr(0, goodToken.size() - 2), ""},
      {"no signature", goodPart + ".", ""},
      {"no dot", goodPart, ""},
      {"signature padded", goodToken + "=", ""},
      {"three parts", "eyJhbGciOiJIUzI1NiJ9." + goodToken, ""},
      {"expired a second ago", Sign(kKey, with(good, [&](auto& o) { o["exp"] = now - 1; })), ""},
      {"expiring now", Sign(kKey, with(good, [&](auto& o) { o["exp"] = now; })), ""},
      {"no exp", Sign(kKey, with(good, [](auto& o) { o.erase("exp"); })), ""},
      {"exp as text", Sign(kKey, with(good, [&](auto& o) { o["exp"] = std::to_string(now + 3600); })), ""},
      {"exp with a fraction", Sign(kKey, with(good, [&](auto& o) { o["exp"] = now + 3600.5; })), ""},
      {"no e-mail claim", Sign(kKey, with(good, [](auto& o) { o.erase("upn"); })), ""},
      {"upn not an e-mail address", Sign(kKey, with(good, [](auto& o) { o["upn"] = "ada"; })), ""},
      {"no name", Sign(kKey, with(good, [](auto& o) { o.erase("name"); })), ""},
      {"empty name", Sign(kKey, with(good, [](auto& o) { o["name"] = ""; })), ""},
      {"no tid", Sign(kKey, with(good, [](auto& o) { o.erase("tid"); })), ""},
      {"tid not a text", Sign(kKey, with(good, [](auto& o) { o["tid"] = 7; })), ""},
      {"payload a list", Sign(kKey, json::Ordered::array({good})), ""},
      {"payload not JSON", Sign(kKey, std::string("upn=ada@contoso.example")), ""},
      {"the dev bearer", "dev:alice@zelvo.test", ""},
      {"empty", "", ""},
  };
  for (const auto& c : cases) {
    Resp r = Me(c.token);
    if (c.email.empty()) {
      EXPECT_EQ(r.status, 401) << c.name << ": " << r.body;
      EXPECT_EQ(r.error(), "unauthorized") << c.name;
      EXPECT_EQ(r.header("WWW-Authenticate"), "Bearer") << c.name;
      continue;
    }
    ASSERT_EQ(r.status, 200) << c.name << ": " << r.body;
    EXPECT_EQ(r.json()["email"], c.email) << c.name;
    EXPECT_EQ(r.json()["name"], "Ada Lovelace") << c.name;
    EXPECT_EQ(r.json()["tenantId"], kTenant) << c.name;
  }
  // Not a bearer at all; and every route but the configuration wants one.
  EXPECT_EQ(api().Do("GET", "/api/v1/me", {}, {{"Authorization", "Basic " + goodToken}}, "").status, 401);
  EXPECT_EQ(api().Get("/api/v1/boxes", "").status, 401);
  // The log says why a token was refused, but never holds a token or the key.
  std::string log = lines_->Text();
  EXPECT_NE(log.find("toegangstoken geweigerd"), std::string::npos);
  EXPECT_EQ(log.find(goodSig), std::string::npos);
  EXPECT_EQ(log.find(kKey), std::string::npos);
}

TEST_F(EntraTest, ExpiryFollowsTheServicesClock) {
  std::string token = Sign(kKey, Claims("ada@contoso.example", 120));
  EXPECT_EQ(Me(token).status, 200);
  ASSERT_EQ(api().Do("POST", "/_dev/clock", R"({"advanceSeconds":121})", {}, "").status, 200);
  EXPECT_EQ(Me(token).status, 401);
}

TEST_F(EntraTest, BoxesBelongToTheTokensAccount) {
  std::string ada = Sign(kKey, Claims("ada@contoso.example"));
  std::string grace = Sign(kKey, Claims("grace@contoso.example"));
  std::string id = NewID();
  std::string body = json::Encode(Obj({{"id", id}, {"recipientEmail", kBob}, {"expiresAt", ExpiryIn(24)}}));
  ASSERT_EQ(api().Do("POST", "/api/v1/boxes", body, Bearer(ada), "").status, 201);

  EXPECT_EQ(api().Do("GET", "/api/v1/boxes/" + id, {}, Bearer(ada), "").status, 200);
  EXPECT_EQ(api().Do("GET", "/api/v1/boxes/" + id, {}, Bearer(grace), "").status, 404);
  EXPECT_EQ(api().Do("GET", "/api/v1/boxes", {}, Bearer(grace), "").json()["boxes"].size(), 0u);
  EXPECT_EQ(api().Do("GET", "/api/v1/boxes", {}, Bearer(ada), "").json()["boxes"].size(), 1u);
}

TEST_F(EntraTest, SettingsThatNoClientCouldUseStopTheStart) {
  struct Case {
    std::string name;
    std::function<void(Options&)> change;
  } cases[] = {
      {"key of 31 bytes", [](Options& o) { o.entra.tokenKey = std::string(31, 'k'); }},
      {"client id not a UUID", [](Options& o) { o.entra.clientId = "zelvo-desktop"; }},
      {"authority on another host", [](Options& o) { o.entra.authority = "https://login.example.com/contoso"; }},
      {"authority over http", [](Options& o) { o.entra.authority = "http://login.microsoftonline.com/contoso"; }},
      {"authority with two segments",
       [](Options& o) { o.entra.authority = "https://login.microsoftonline.com/contoso/v2.0"; }},
      {"authority with a query", [](Options& o) { o.entra.authority = "https://login.microsoftonline.com/contoso?x=1"; }},
      {"authority without tenant", [](Options& o) { o.entra.authority = "https://login.microsoftonline.com/"; }},
      {"scope of another client",
       [](Options& o) { o.entra.apiScope = "api://00000000-0000-4000-8000-000000000001/access_as_user"; }},
      {"scope without a name", [](Options& o) { o.entra.apiScope = "api://" + kClientId; }},
      {"scope with a second slash", [](Options& o) { o.entra.apiScope = "api://" + kClientId + "/a/b"; }},
      {"unknown mode", [](Options& o) { o.authMode = "oauth"; }},
  };
  for (const auto& c : cases) {
    Options o = EntraOptions();
    o.dataDir = dir_ / "other";
    c.change(o);
    auto s = Server::Start(std::move(o));
    EXPECT_FALSE(s) << c.name;
    if (!s) {
      EXPECT_EQ(s.error().Text().find(kKey), std::string::npos) << c.name;
    }
  }
  // What the client takes is taken: an upper-case client id in the scope,
  // a trailing "/" after the tenant.
  Options o = EntraOptions();
  o.dataDir = dir_ / "other";
  o.entra.apiScope = "api://6731DE76-14A6-49AE-97BC-6EBA6914391E/access_as_user";
  o.entra.authority = kAuthority + "/";
  auto s = Server::Start(std::move(o));
  EXPECT_OK(s);
}

// The development mode knows nothing of signed tokens.
TEST_F(DevServerTest, TheDevModeRefusesSignedTokens) {
  Resp r = api().Do("GET", "/api/v1/me", {}, Bearer(Sign(kKey, Claims("alice@zelvo.test"))), "");
  EXPECT_EQ(r.status, 401);
  EXPECT_EQ(r.error(), "unauthorized");
  EXPECT_EQ(api().Get("/api/v1/config", "").json()["authMode"], "dev");
}

}  // namespace
}  // namespace zelvo::devserver::testing
