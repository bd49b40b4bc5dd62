// The pieces of the session that the sign-in and the refresh share: the
// token-endpoint exchange with its kinds of refusal, form encoding, the
// random texts of a sign-in and the id token's nonce.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/errors.h"
#include "net/http.h"

namespace zelvo::auth {

// How the token endpoint refused, as the payload of the exchange's error.
struct tokenError {
  enum : int {
    kRejected = 0,     // no usable token, or a refusal not listed below
    kUnreachable = 1,  // no answer, an unreadable body, 408, 429 or 500 and above
    kGrantInvalid = 2, // "invalid_grant" without a consent problem
    kInteraction = 3,  // the user must sign in (or consent) again; carries claims
  };
  int kind = kRejected;
  std::string claims;  // the claims challenge of a kind 3 answer
};

// "auth: token-endpoint weigert (soort <kind>)", carrying tokenError, with
// `cause` (a transport or context error) reachable.
Err newTokenError(int kind, std::string claims = {}, Err cause = {});

// A successful answer of the token endpoint. Wiped when it goes.
struct grant {
  std::string access;
  int64_t lifetime = 0;  // seconds
  std::string refresh;   // may be empty
  std::string idToken;   // may be empty
  grant() = default;
  grant(grant&&) noexcept = default;
  grant& operator=(grant&&) noexcept = default;
  ~grant();
};

// Bytes of a token-endpoint answer that are read.
inline constexpr size_t kTokenBodyLimit = 1 << 20;

// POSTs `form` plus client_id to `tokenURL` and reads the answer. Every
// failure carries tokenError. The form's values are wiped afterwards.
Result<grant> exchange(const Context& ctx, net::Transport& hc, const std::string& tokenURL,
                       const std::string& clientID, std::map<std::string, std::string> form);

// application/x-www-form-urlencoded: unreserved bytes kept, blank as "+",
// every other byte as %XX; keys in ascending order.
std::string queryEscape(std::string_view s);
std::string formEncode(const std::map<std::string, std::string>& values);

// `bytes` random bytes in base64url without padding.
Result<std::string> randomText(size_t bytes);
// The PKCE S256 challenge: base64url (no padding) of SHA-256 of the verifier.
std::string challengeS256(std::string_view verifier);
// The JSON member "nonce" of an id token's middle part, read without
// checking the signature.
Result<std::string> idTokenNonce(std::string_view idToken);
// Equal bytes, in time that does not depend on where they differ.
bool constantTimeEqual(std::string_view a, std::string_view b);

extern const Err ErrIDToken;  // "auth: id-token onleesbaar"

}  // namespace zelvo::auth
