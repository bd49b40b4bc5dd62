// Fuzz target for the token endpoint's answer and the nonce in the id
// token it carries: the real exchange against an answer made of the input,
// and the nonce reader on the returned id token and on a token given
// directly. A grant must carry a usable access token; a refusal must be one
// of the exchange's kinds; a nonce that is read must read back the same
// from an id token made for it.
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "answer.h"
#include "auth/internal.h"
#include "base/base64.h"
#include "base/json.h"

namespace {

using namespace zelvo;
using zelvo::fuzz::fail;

constexpr const char* kName = "auth token";

void nonce(std::string_view idToken) {
  auto n = auth::idTokenNonce(idToken);
  if (!n) {
    if (!Is(n.error(), auth::ErrIDToken)) fail(kName, "unreadable id token refused as something else");
    return;
  }
  json::Ordered payload = json::Ordered::object();
  payload["nonce"] = *n;
  std::string made = "eyJhbGciOiJSUzI1NiJ9." + base64::EncodeURL(json::Encode(payload)) + ".c2ln";
  auto again = auth::idTokenNonce(made);
  if (!again || *again != *n) fail(kName, "nonce does not round-trip through an id token");
}

}  // namespace

// Line 1: the status; line 2: an id token read on its own; the rest: the body.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input in(data, size);
  const int status = static_cast<int>(fuzz::at(fuzz::Input::numbers(in.line()), 0, 200) % 1000);
  nonce(in.line());
  net::Response r;
  r.status = status;
  std::string_view body = in.rest();
  r.body.assign(body.begin(), body.end());
  fuzz::Script script;
  script.add(std::move(r));

  auto g = auth::exchange(Background(), script, "https://login.example/t/oauth2/v2.0/token", "client-1",
                          {{"grant_type", "refresh_token"}, {"refresh_token", "r1"}});
  if (script.requests() != 1) fail(kName, "one exchange sent another number of requests");
  if (g) {
    if (status < 200 || status > 299) fail(kName, "a grant from an answer that is not 2xx");
    if (g->access.empty() || g->lifetime <= 0) fail(kName, "a grant without a usable access token");
    if (fuzz::tooDeep(body)) fail(kName, "a grant from an answer nested too deep");
    if (!g->idToken.empty()) nonce(g->idToken);
    return 0;
  }
  const auto* te = As<auth::tokenError>(g.error());
  if (!te) fail(kName, "a refusal without its kind");
  if (te->kind < auth::tokenError::kRejected || te->kind > auth::tokenError::kInteraction) fail(kName, "unknown kind");
  if (te->kind != auth::tokenError::kInteraction && !te->claims.empty()) fail(kName, "claims outside a kind 3 refusal");
  const bool busy = status >= 500 || status == 408 || status == 429;
  if (busy != (te->kind == auth::tokenError::kUnreachable)) fail(kName, "a busy endpoint is not told apart");
  return 0;
}
