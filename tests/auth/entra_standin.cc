/*
 * Answers the authorize and token requests of an OAuth sign-in from state kept in memory. The
 * authorize handler records a code with the challenge and redirect URI it belongs to; the token
 * handler later redeems that code, or a refresh token, and mints the tokens of the answer. Before
 * that it records the request, waits while a hold matches and lets a scripted answer take
 * precedence. Handlers and the test's own calls share one mutex, and one condition variable
 * signals both new requests and released holds.
 */
#include "auth/entra_standin.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <chrono>
#include <vector>

#include "base/base64.h"
#include "base/json.h"
#include "base/random.h"
#include "support/matchers.h"

namespace zelvo::auth::testing {

namespace {

std::string sha256URL(const std::string& s) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(s.data(), s.size(), md, &n, EVP_sha256(), nullptr);
  return base64::EncodeURL(std::span<const uint8_t>(md, n));
}

void reply(httplib::Response& w, const Answer& a) {
  w.status = a.status;
  w.set_content(a.body, "application/json; charset=utf-8");
}

std::string param(const httplib::Request& r, const char* name) { return r.get_param_value(name); }

}  // namespace

// The first code also forms the description, so {70008} gives "AADSTS70008: refused" and an empty
// list gives "AADSTS0: refused". "suberror" and "claims" are left out when empty.
Answer Refusal(int status, std::string error, std::vector<int> codes, std::string suberror, std::string claims) {
  json::Ordered o;
  o["error"] = error;
  o["error_description"] = "AADSTS" + (codes.empty() ? std::string("0") : std::to_string(codes[0])) + ": refused";
  o["error_codes"] = codes;
  if (!suberror.empty()) o["suberror"] = suberror;
  if (!claims.empty()) o["claims"] = claims;
  return Answer{status, json::Encode(o)};
}

EntraStandin::EntraStandin() {
  // The first path segment matches any tenant, as in
  // /contoso.onmicrosoft.com/oauth2/v2.0/authorize.
  srv_.Http().Get(R"(/[^/]+/oauth2/v2\.0/authorize)",
                  [this](const httplib::Request& r, httplib::Response& w) { authorize(r, w); });
  srv_.Http().Post(R"(/[^/]+/oauth2/v2\.0/token)",
                   [this](const httplib::Request& r, httplib::Response& w) { token(r, w); });
  srv_.Start();
}

EntraStandin::~EntraStandin() {
  {
    // A handler held in token() needs mu_ to leave its wait, so the flag is set and the lock
    // released before the server is stopped.
    std::lock_guard lk(mu_);
    stopping_ = true;
    hold_.clear();
  }
  cv_.notify_all();
  srv_.Stop();
  Wipe(apiKey_);
}

void EntraStandin::Set(Settings s) {
  std::lock_guard lk(mu_);
  settings_ = std::move(s);
}

void EntraStandin::AuthorizeError(std::string error, bool empty) {
  std::lock_guard lk(mu_);
  authError_ = std::move(error);
  authEmpty_ = empty;
}

void EntraStandin::Script(std::string scopePart, Answer a, int times) {
  std::lock_guard lk(mu_);
  scripts_.push_back(scripted{std::move(scopePart), std::move(a), times});
}

void EntraStandin::Hold(std::string part) {
  std::lock_guard lk(mu_);
  hold_.insert(std::move(part));
}

void EntraStandin::Release() {
  {
    std::lock_guard lk(mu_);
    hold_.clear();
  }
  cv_.notify_all();
}

bool EntraStandin::WaitTokenRequests(size_t n) {
  std::unique_lock lk(mu_);
  // Counts requests since construction, held and refused ones included, because token() records a
  // request before deciding on it.
  return cv_.wait_for(lk, std::chrono::minutes(1), [&] { return requests_.size() >= n; });
}

std::vector<TokenRequest> EntraStandin::TokenRequests() {
  std::lock_guard lk(mu_);
  return requests_;
}

size_t EntraStandin::Refreshes(const std::string& scopePart) {
  std::lock_guard lk(mu_);
  size_t n = 0;
  for (const auto& r : requests_) {
    auto g = r.form.find("grant_type");
    auto s = r.form.find("scope");
    if (g != r.form.end() && g->second == "refresh_token" && s != r.form.end() &&
        s->second.find(scopePart) != std::string::npos) {
      ++n;
    }
  }
  return n;
}

void EntraStandin::SignAPITokens(std::string apiScope, std::string key, APIAccount account) {
  std::lock_guard lk(mu_);
  // Clears the old key's bytes before the string is overwritten. An empty new key makes
  // accessToken() return to opaque tokens.
  Wipe(apiKey_);
  apiScope_ = std::move(apiScope);
  apiKey_ = std::move(key);
  apiAccount_ = std::move(account);
}

std::string EntraStandin::IssueRefreshToken() {
  std::lock_guard lk(mu_);
  std::string rt = mint("rt");
  refresh_.insert(rt);
  return rt;
}

std::vector<std::string> EntraStandin::Issued() {
  std::lock_guard lk(mu_);
  return issued_;
}

// Changes serial_ and issued_ without locking, so the caller must hold mu_. Being listed in
// issued_ does not make a refresh token accepted; callers also insert it into refresh_.
std::string EntraStandin::mint(const std::string& prefix) {
  uint8_t b[24];
  EXPECT_OK(RandomBytes(b));  // else every token would be the same
  std::string s = prefix + "-" + std::to_string(++serial_) + "-" + base64::EncodeURL(std::span<const uint8_t>(b));
  issued_.push_back(s);
  return s;
}

std::string EntraStandin::accessToken(const std::string& scope) {
  if (apiKey_.empty() || scope.find(apiScope_) == std::string::npos) return mint("at");
  uint8_t nonce[16];
  EXPECT_OK(RandomBytes(nonce));
  const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                          std::chrono::system_clock::now().time_since_epoch()).count();
  const size_t slash = apiScope_.rfind('/');
  json::Ordered p;
  p["aud"] = apiScope_.substr(0, slash);
  p["iss"] = "https://login.microsoftonline.com/" + apiAccount_.tenantId + "/v2.0";
  p["upn"] = apiAccount_.email;
  p["preferred_username"] = apiAccount_.email;
  p["name"] = apiAccount_.name;
  p["tid"] = apiAccount_.tenantId;
  p["scp"] = slash == std::string::npos ? apiScope_ : apiScope_.substr(slash + 1);
  p["iat"] = now;
  p["exp"] = now + settings_.expiresIn;
  p["jti"] = std::to_string(++serial_) + "-" + base64::EncodeURL(std::span<const uint8_t>(nonce));
  std::string part = base64::EncodeURL(json::Encode(p));
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  HMAC(EVP_sha256(), apiKey_.data(), static_cast<int>(apiKey_.size()),
       reinterpret_cast<const unsigned char*>(part.data()), part.size(), mac, &n);
  std::string token = part + "." + base64::EncodeURL(std::span<const uint8_t>(mac, n));
  Wipe(mac, sizeof mac);
  issued_.push_back(token);
  return token;
}

void EntraStandin::authorize(const httplib::Request& r, httplib::Response& w) {
  std::string redirect = param(r, "redirect_uri");
  // Checked first and answered directly with 400, so a request without a localhost redirect or an
  // S256 challenge is not redirected and leaves no code behind.
  if (redirect.rfind("http://localhost:", 0) != 0 || param(r, "response_type") != "code" ||
      param(r, "code_challenge_method") != "S256" || param(r, "code_challenge").empty()) {
    w.status = 400;
    w.set_content("AADSTS50011: bad authorize request", "text/plain");
    return;
  }
  std::lock_guard lk(mu_);
  std::string q;
  if (authEmpty_) {
    q = "?session_state=x&state=" + param(r, "state");
  } else if (!authError_.empty()) {
    q = "?error=" + authError_ + "&error_description=AADSTS65004&state=" + param(r, "state");
  } else {
    std::string code = mint("code");
    // Keeps what the token request must repeat or prove, plus the nonce for the id token.
    codes_[code] = codeGrant{param(r, "client_id"), redirect, param(r, "code_challenge"), param(r, "nonce")};
    q = "?code=" + code + "&state=" + param(r, "state");
  }
  w.status = 302;
  w.set_header("Location", redirect + q);
}

void EntraStandin::token(const httplib::Request& r, httplib::Response& w) {
  TokenRequest seen{r.get_header_value("Content-Type"), r.get_header_value("Accept"), {}};
  for (const auto& [k, v] : r.params) seen.form.emplace(k, v);
  std::string grantType = param(r, "grant_type");
  std::string scope = param(r, "scope");

  std::unique_lock lk(mu_);
  // Recorded before the wait below, so a test can hold a request, see it arrive through
  // WaitTokenRequests() and then release it.
  requests_.push_back(seen);
  cv_.notify_all();
  auto held = [&] {
    for (const auto& h : hold_) {
      if (h == grantType || scope.find(h) != std::string::npos) return true;
    }
    return false;
  };
  // Waiting gives up mu_, so other requests and the test's calls go on. Settings and scripts are
  // read afterwards, so changes made during a hold still apply to this request.
  cv_.wait(lk, [&] { return stopping_ || !held(); });
  if (stopping_) {
    w.status = 503;
    return;
  }
  // A scripted answer comes before the grant checks, so it neither spends a code nor needs a valid
  // token. The first match in the order of adding wins.
  for (auto it = scripts_.begin(); it != scripts_.end(); ++it) {
    if (scope.find(it->scopePart) == std::string::npos) continue;
    reply(w, it->a);
    // Erased only after reply() has read the answer from the entry. With times = 2 the count goes
    // 2, 1, 0 and two requests are served.
    if (--it->left <= 0) scripts_.erase(it);
    return;
  }

  json::Ordered o;
  o["token_type"] = "Bearer";
  o["scope"] = scope;
  o["expires_in"] = settings_.expiresIn;
  std::string clientID = param(r, "client_id");
  if (grantType == "authorization_code") {
    auto it = codes_.find(param(r, "code"));
    bool ok = it != codes_.end() && !it->second.used && it->second.clientID == clientID &&
              it->second.redirectURI == param(r, "redirect_uri") &&
              sha256URL(param(r, "code_verifier")) == it->second.challenge;
    if (!ok) {
      reply(w, Refusal(400, "invalid_grant", {70008}));
      return;
    }
    // The entry stays, marked as used, so a replayed code is refused. A failed attempt does not
    // get here and leaves the code redeemable.
    it->second.used = true;
    o["access_token"] = accessToken(scope);
    if (settings_.refreshToken) {
      std::string rt = mint("rt");
      refresh_.insert(rt);
      o["refresh_token"] = rt;
    }
    if (settings_.idToken) {
      json::Ordered head{{"typ", "JWT"}, {"alg", "RS256"}, {"kid", "standin"}};
      json::Ordered body{{"aud", clientID},
                         {"iss", "https://login.microsoftonline.com/standin/v2.0"},
                         {"nonce", settings_.nonce.empty() ? it->second.nonce : settings_.nonce},
                         {"preferred_username", "ada@contoso.example"}};
      // The third part is fixed text, so this token suits clients that read the claims without
      // verifying the RS256 signature its header names.
      std::string jwt = base64::EncodeURL(json::Encode(head)) + "." + base64::EncodeURL(json::Encode(body)) + "." +
                        base64::EncodeURL(std::string_view("not-a-signature"));
      issued_.push_back(jwt);
      o["id_token"] = jwt;
    }
  } else if (grantType == "refresh_token") {
    std::string sent = param(r, "refresh_token");
    if (!refresh_.count(sent)) {
      reply(w, Refusal(400, "invalid_grant", {70000}));
      return;
    }
    o["access_token"] = accessToken(scope);
    // sameRefresh wins over rotate; with both off the answer carries no refresh token. Rotation
    // adds the new token without removing the sent one, which stays accepted.
    if (settings_.sameRefresh) {
      o["refresh_token"] = sent;
    } else if (settings_.rotate) {
      std::string rt = mint("rt");
      refresh_.insert(rt);
      o["refresh_token"] = rt;
    }
  } else {
    reply(w, Refusal(400, "unsupported_grant_type", {70003}));
    return;
  }
  reply(w, Answer{200, json::Encode(o)});
}

}  // namespace zelvo::auth::testing
