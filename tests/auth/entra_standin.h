// A stand-in for the Microsoft Entra authorize and token endpoints on
// loopback, speaking real HTTP: the authorize step redirects to the given
// redirect URI with a code (or an error) like the real one, the token
// endpoint checks PKCE, codes and refresh tokens and answers per scope.
// Tests script refusals, hold answers and read what was sent. Access tokens
// for the service's API can be issued signed, the form the development
// service takes in its sign-in mode "entra".
#pragma once

#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "net/testing/server.h"

namespace zelvo::auth::testing {

// One answer of the token endpoint that a test scripts.
struct Answer {
  int status = 200;
  std::string body;  // JSON text
};

// A refusal in the endpoint's own form: {"error", "error_codes", ...}.
Answer Refusal(int status, std::string error, std::vector<int> codes = {}, std::string suberror = {},
               std::string claims = {});

// A token request as it arrived.
struct TokenRequest {
  std::string contentType;
  std::string accept;
  std::map<std::string, std::string> form;  // first values
};

class EntraStandin {
 public:
  EntraStandin();
  ~EntraStandin();

  std::string Origin() const { return srv_.Origin(); }

  // What the token endpoint puts into its successful answers.
  struct Settings {
    int64_t expiresIn = 3600;
    bool rotate = true;          // a refresh answer carries a new refresh token
    bool sameRefresh = false;    // ... or the one that was sent
    bool refreshToken = true;    // an authorization-code answer carries one
    bool idToken = true;
    std::string nonce;           // when set, the id token carries this nonce instead
  };
  void Set(Settings s);

  // The authorize step redirects with this error (and no code); with
  // `empty` it redirects with neither code nor error.
  void AuthorizeError(std::string error, bool empty = false);

  // The next `times` token requests whose scope contains `scopePart`
  // (any scope when empty) get `a` instead of the normal answer.
  void Script(std::string scopePart, Answer a, int times = 1);

  // Token requests whose grant type is `part`, or whose scope contains
  // it, wait after being counted until Release (or the end of the stand-in).
  void Hold(std::string part);
  void Release();

  // Waits until at least `n` token requests have arrived; false after a
  // minute, a bound only for a client that hangs.
  bool WaitTokenRequests(size_t n);
  std::vector<TokenRequest> TokenRequests();
  // Of those, the refresh grants whose scope contains `scopePart`.
  size_t Refreshes(const std::string& scopePart);

  // The account signed API tokens speak for.
  struct APIAccount {
    std::string email;
    std::string name;
    std::string tenantId;
  };
  // From now on the access token of every successful answer whose scope
  // contains `apiScope` is base64url(payload JSON) "." base64url(HMAC-
  // SHA-256(key, payload part)), the payload carrying the account ("upn",
  // "preferred_username", "name", "tid"), "aud", "scp", "iat", "exp" (now
  // plus the answer's lifetime) and a unique "jti". Other tokens stay opaque.
  void SignAPITokens(std::string apiScope, std::string key, APIAccount account);

  // A refresh token the endpoint accepts, as if issued at an earlier sign-in.
  std::string IssueRefreshToken();
  // Every access token, refresh token, code and id token handed out.
  std::vector<std::string> Issued();

 private:
  struct codeGrant {
    std::string clientID, redirectURI, challenge, nonce;
    bool used = false;
  };
  void authorize(const httplib::Request& r, httplib::Response& w);
  void token(const httplib::Request& r, httplib::Response& w);
  std::string mint(const std::string& prefix);  // guarded by mu_
  // The access token of an answer for `scope`.
  std::string accessToken(const std::string& scope);  // guarded by mu_

  std::mutex mu_;
  std::condition_variable cv_;
  Settings settings_;                        // guarded by mu_
  std::string authError_;                    // guarded by mu_
  bool authEmpty_ = false;                   // guarded by mu_
  struct scripted {
    std::string scopePart;
    Answer a;
    int left;
  };
  std::deque<scripted> scripts_;             // guarded by mu_
  std::set<std::string> hold_;               // guarded by mu_
  bool stopping_ = false;                    // guarded by mu_
  std::map<std::string, codeGrant> codes_;   // guarded by mu_
  std::set<std::string> refresh_;            // guarded by mu_; accepted refresh tokens
  std::vector<std::string> issued_;          // guarded by mu_
  std::vector<TokenRequest> requests_;       // guarded by mu_
  uint64_t serial_ = 0;                      // guarded by mu_
  std::string apiScope_, apiKey_;            // guarded by mu_; signing is on while apiKey_ is set
  APIAccount apiAccount_;                    // guarded by mu_

  net::TestServer srv_;  // last: stopped before the state above goes
};

}  // namespace zelvo::auth::testing
