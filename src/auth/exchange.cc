// The token-endpoint exchange: one form POST, its answer decoded and
// sorted into a grant or a kind of refusal.
#include <algorithm>
#include <span>

#include "auth/internal.h"
#include "net/url.h"
#include "base/json.h"
#include "base/random.h"

namespace zelvo::auth {

namespace {

std::span<const uint8_t> bytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// The answer members the client reads; unknown members are ignored.
struct answer {
  std::string access, refresh, idToken, error, suberror, claims;
  int64_t expiresIn = 0;
  std::vector<int64_t> errorCodes;
  ~answer() {
    for (std::string* s : {&access, &refresh, &idToken}) Wipe(*s);
  }
};

// Overwrites every string of a parsed answer: it held tokens.
void wipeValue(json::Value& v) {
  if (v.is_string()) {
    Wipe(v.get_ref<std::string&>());
  } else if (v.is_structured()) {
    for (auto& e : v) wipeValue(e);
  }
}

bool decode(std::string_view body, answer& a) {
  auto v = json::Parse(body);
  if (!v) return false;
  Err err = json::Reader(*v)
                .Str("access_token", a.access)
                .Int("expires_in", a.expiresIn)
                .Str("refresh_token", a.refresh)
                .Str("id_token", a.idToken)
                .Str("error", a.error)
                .Str("suberror", a.suberror)
                .Str("claims", a.claims)
                .IntList("error_codes", a.errorCodes)
                .Done();
  wipeValue(*v);
  return !err;
}

// The kind of a definite refusal (a status below 500, not 408 or 429).
int classify(const answer& a) {
  bool consent = a.suberror == "consent_required" ||
                 std::find(a.errorCodes.begin(), a.errorCodes.end(), 65001) != a.errorCodes.end();
  if (a.error == "interaction_required" || a.error == "consent_required" ||
      (a.error == "invalid_grant" && consent)) {
    return tokenError::kInteraction;
  }
  if (a.error == "invalid_grant") return tokenError::kGrantInvalid;
  return tokenError::kRejected;
}

}  // namespace

Err newTokenError(int kind, std::string claims, Err cause) {
  std::string text = "auth: token-endpoint weigert (soort " + std::to_string(kind) + ")";
  return Err::WithPayload(tokenError{kind, std::move(claims)}, std::move(text), std::move(cause));
}

grant::~grant() {
  Wipe(access);
  Wipe(refresh);
  Wipe(idToken);
}

Result<grant> exchange(const Context& ctx, net::Transport& hc, const std::string& tokenURL,
                       const std::string& clientID, std::map<std::string, std::string> form) {
  form["client_id"] = clientID;
  std::string body = formEncode(form);
  for (auto& [k, v] : form) Wipe(v);

  net::Request req;
  req.method = "POST";
  req.url = tokenURL;
  req.headers.Set("Content-Type", "application/x-www-form-urlencoded");
  req.headers.Set("Accept", "application/json");
  req.SetBody(bytes(body));
  req.limit = [](int) { return kTokenBodyLimit; };
  auto r = hc.RoundTrip(ctx, req);
  Wipe(body);
  if (!r) return Fail(newTokenError(tokenError::kUnreachable, {}, r.error()));

  answer a;
  bool decoded = decode(r->Text(), a);
  Wipe(std::span<uint8_t>(r->body));
  int status = r->status;
  if (status >= 200 && status <= 299 && decoded) {
    if (a.access.empty() || a.expiresIn <= 0) return Fail(newTokenError(tokenError::kRejected));
    grant g;
    g.access = std::move(a.access);
    g.lifetime = a.expiresIn;
    g.refresh = std::move(a.refresh);
    g.idToken = std::move(a.idToken);
    return g;
  }
  if (status < 500 && status != 429 && status != 408) {
    if (!decoded) return Fail(newTokenError(tokenError::kRejected));
    int kind = classify(a);
    return Fail(newTokenError(kind, kind == tokenError::kInteraction ? a.claims : std::string()));
  }
  return Fail(newTokenError(tokenError::kUnreachable));
}

std::string queryEscape(std::string_view s) {
  // Form encoding is percent-encoding with "+" for a blank; "%20" can only
  // come from a blank, since a "%" of the input is itself encoded.
  std::string e = net::Escape(s);
  std::string out;
  out.reserve(e.size());
  for (size_t i = 0; i < e.size(); ++i) {
    if (e.compare(i, 3, "%20") == 0) {
      out += '+';
      i += 2;
    } else {
      out += e[i];
    }
  }
  return out;
}

std::string formEncode(const std::map<std::string, std::string>& values) {
  // Reserved up front and the escaped values wiped: the form carries
  // refresh tokens and codes, and no stray copy of them should stay behind.
  size_t room = 0;
  for (const auto& [k, v] : values) room += 3 * (k.size() + v.size()) + 2;
  std::string out;
  out.reserve(room);
  for (const auto& [k, v] : values) {
    if (!out.empty()) out += '&';
    out += queryEscape(k);
    out += '=';
    std::string e = queryEscape(v);
    out += e;
    Wipe(e);
  }
  return out;
}

}  // namespace zelvo::auth
