// The sign-in mode "entra" of the development service: the settings it
// hands to clients, and the check of the bearer access tokens, which are
// base64url(payload JSON) "." base64url(HMAC-SHA-256(key, payload part))
// under a key shared with whoever issues them (a test's Entra stand-in).
#pragma once

#include <string>
#include <string_view>

#include "base/errors.h"
#include "base/time.h"

namespace zelvo::devserver {

// What GET /config names in its "entra" member, and the signing key.
struct EntraSettings {
  std::string clientId;   // a UUID
  std::string authority;  // "https://login.microsoftonline.com/<tenant>"
  std::string apiScope;   // "api://<clientId>/<name>"
  std::string tokenKey;   // raw key bytes; at least kMinTokenKeyBytes
};

inline constexpr size_t kMinTokenKeyBytes = 32;

// Refuses settings that the client would refuse, and a short key; the
// error says which one (never the key).
Err CheckEntraSettings(const EntraSettings& s);

// The account an access token speaks for.
struct TokenAccount {
  std::string email;  // lower case
  std::string name;
  std::string tenantId;
};

// Checks the signature (in constant time), then the payload: an object
// with the e-mail address in "upn" (or else "preferred_username"), a
// "name" and a "tid" (non-empty texts) and an "exp" (whole seconds since
// 1970) after `now`. The error names the failed check only.
Result<TokenAccount> VerifyAccessToken(std::string_view key, std::string_view token, const Time& now);

}  // namespace zelvo::devserver
