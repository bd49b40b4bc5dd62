#include "devserver/entra.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <regex>

#include "base/base64.h"
#include "base/json.h"
#include "base/random.h"
#include "devserver/util.h"

namespace zelvo::devserver {

namespace {

constexpr std::string_view kEntraHost = "login.microsoftonline.com";

const Err ErrToken = Err::New("devserver: toegangstoken geweigerd");

Err refused(std::string_view why) { return Wrap(why, ErrToken); }

bool validClientId(std::string_view id) {
  static const std::regex re("^[0-9a-fA-F]{8}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{12}$");
  return std::regex_match(id.begin(), id.end(), re);
}

// "https://" and the Entra host exactly, then one tenant segment (leading
// and trailing "/" aside), with no query, fragment or user part.
bool validAuthority(std::string_view a) {
  constexpr std::string_view scheme = "https://";
  if (a.size() < scheme.size() || Lower(a.substr(0, scheme.size())) != scheme) return false;
  a.remove_prefix(scheme.size());
  if (!a.starts_with(kEntraHost)) return false;
  a.remove_prefix(kEntraHost.size());
  if (!a.starts_with('/')) return false;
  if (a.find_first_of("?#@") != std::string_view::npos) return false;
  while (!a.empty() && a.front() == '/') a.remove_prefix(1);
  while (!a.empty() && a.back() == '/') a.remove_suffix(1);
  return !a.empty() && a.find('/') == std::string_view::npos && a.find("..") == std::string_view::npos;
}

// "api://" + the client id (any letter case) + "/" + a scope name.
bool validAPIScope(std::string_view scope, std::string_view clientId) {
  constexpr std::string_view prefix = "api://";
  if (!scope.starts_with(prefix)) return false;
  scope.remove_prefix(prefix.size());
  size_t slash = scope.find('/');
  if (slash == std::string_view::npos || Lower(scope.substr(0, slash)) != Lower(clientId)) return false;
  std::string_view name = scope.substr(slash + 1);
  static const std::regex re("^[A-Za-z0-9_.-]{1,64}$");
  return std::regex_match(name.begin(), name.end(), re);
}

// A claim that must be a non-empty text.
std::optional<std::string> claimText(const json::Value& payload, const char* name) {
  auto it = payload.find(name);
  if (it == payload.end()) return std::nullopt;
  std::string out;
  if (json::DecodeString(*it, out) || out.empty()) return std::nullopt;
  return out;
}

}  // namespace

Err CheckEntraSettings(const EntraSettings& s) {
  if (!validClientId(s.clientId)) return Err::New("devserver: de client-id moet een UUID zijn");
  if (!validAuthority(s.authority)) {
    return Err::New("devserver: de authority moet https://" + std::string(kEntraHost) + "/<tenant> zijn");
  }
  if (!validAPIScope(s.apiScope, s.clientId)) {
    return Err::New("devserver: de API-scope moet api://<client-id>/<naam> zijn");
  }
  if (s.tokenKey.size() < kMinTokenKeyBytes) {
    return Err::New("devserver: de sleutel voor toegangstokens moet minstens " + std::to_string(kMinTokenKeyBytes) +
                    " bytes hebben");
  }
  return {};
}

Result<TokenAccount> VerifyAccessToken(std::string_view key, std::string_view token, const Time& now) {
  size_t dot = token.find('.');
  if (dot == std::string_view::npos || token.find('.', dot + 1) != std::string_view::npos) {
    return Fail(refused("geen payload.handtekening"));
  }
  std::string_view payloadPart = token.substr(0, dot);
  auto sig = base64::DecodeURL(token.substr(dot + 1));
  if (!sig) return Fail(refused("handtekening onleesbaar"));

  uint8_t mac[EVP_MAX_MD_SIZE];
  unsigned int macLen = 0;
  if (!HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const uint8_t*>(payloadPart.data()),
            payloadPart.size(), mac, &macLen)) {
    return Fail(refused("handtekening niet te berekenen"));
  }
  bool same = sig->size() == macLen && CRYPTO_memcmp(sig->data(), mac, macLen) == 0;
  Wipe(mac, sizeof mac);
  if (!same) return Fail(refused("handtekening klopt niet"));

  // Only a signed payload is read at all.
  auto decoded = base64::DecodeURL(payloadPart);
  if (!decoded) return Fail(refused("payload onleesbaar"));
  auto payload = json::Parse(*decoded);
  if (!payload || !payload->is_object()) return Fail(refused("payload is geen JSON-object"));

  auto it = payload->find("exp");
  int64_t exp = 0;
  if (it == payload->end() || json::DecodeInt(*it, exp)) return Fail(refused("geen geldige exp"));
  if (exp <= now.Unix()) return Fail(refused("verlopen"));

  std::optional<std::string> email = claimText(*payload, "upn");
  if (!email) email = claimText(*payload, "preferred_username");
  if (!email || !ValidEmail(*email)) return Fail(refused("geen geldig e-mailadres"));
  auto name = claimText(*payload, "name");
  auto tid = claimText(*payload, "tid");
  if (!name || !tid) return Fail(refused("name of tid ontbreekt"));
  return TokenAccount{Lower(*email), *name, *tid};
}

}  // namespace zelvo::devserver
