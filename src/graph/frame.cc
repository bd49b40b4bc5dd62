#include "graph/frame.h"

#include <algorithm>
#include <cstdint>
#include <limits>

#include "base/random.h"
#include "base/strings.h"
#include "net/url.h"

namespace zelvo::graph {

namespace {

bool allDigits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::span<const uint8_t> bytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// A Retry-After value as a delay, or nullopt when it is not usable.
std::optional<Duration> retryAfter(std::string_view value, const Time& now) {
  std::string_view v = TrimSpace(value);
  if (allDigits(v)) {
    v.remove_prefix(std::min(v.find_first_not_of('0'), v.size()));
    // Ten digits of seconds can be more than a Duration (nanoseconds in 64
    // bits, some 292 years) holds; nine are already decades, past any cap.
    if (v.size() > 9) return Duration::max();
    int64_t secs = 0;
    for (char c : v) secs = secs * 10 + (c - '0');
    return std::chrono::seconds(secs);
  }
  auto at = ParseHTTPDate(v, now);
  if (!at) return std::nullopt;
  return std::max(at->Sub(now), Duration::zero());
}

}  // namespace

Err MakeError(Kind kind, int status, Err cause) {
  std::string text = "graph: fout soort " + std::to_string(static_cast<int>(kind)) + " (status " +
                     std::to_string(status) + ")";
  return Err::WithPayload(Error{kind, status}, std::move(text), std::move(cause));
}

Kind KindOf(const Err& err) {
  const Error* e = AsError(err);
  return e ? e->Kind : Kind::None;
}

Kind StatusKind(int status) {
  switch (status) {
    case 401:
      return Kind::TokenRefused;
    case 403:
      return Kind::Denied;
    case 404:
    case 410:
      return Kind::NotFound;
    case 408:
    case 429:
    case 500:
    case 502:
    case 503:
    case 504:
      return Kind::Unavailable;
    default:
      return Kind::Invalid;
  }
}

Duration tuning::wait(const net::Response* resp, int attempt, const Time& now) const {
  if (resp) {
    if (auto header = resp->headers.Get("Retry-After")) {
      if (auto d = retryAfter(*header, now)) return std::min(*d, maxRetryAfter);
    }
  }
  int n = std::clamp(attempt, 0, 16);
  Duration d = maxBackoff;
  if (backoff.count() > 0 && backoff.count() <= (std::numeric_limits<int64_t>::max() >> n)) {
    Duration doubled = backoff * (int64_t{1} << n);
    if (doubled <= maxBackoff) d = doubled;
  }
  if (backoff.count() > 0) d += Duration(static_cast<int64_t>(Jitter(static_cast<uint64_t>(backoff.count()) + 1)));
  return d;
}

Answer::Answer(Answer&& o) noexcept : resp(std::move(o.resp)), token(o.token) {
  Wipe(o.token);
  o.token.clear();
}

Answer& Answer::operator=(Answer&& o) noexcept {
  if (this != &o) {
    Wipe(token);
    resp = std::move(o.resp);
    token = o.token;
    Wipe(o.token);
    o.token.clear();
  }
  return *this;
}

Answer::~Answer() { Wipe(token); }

net::BodyLimit JSONLimit() {
  return [](int status) -> size_t { return status >= 200 && status <= 299 ? kJSONLimit : 0; };
}

Result<Answer> call(const Context& ctx, net::Transport& hc, const TokenFunc& tokens, std::string_view method,
                    std::string_view url, std::string_view contentType, std::optional<std::string_view> body,
                    net::BodyLimit keep) {
  if (!tokens) return Fail(MakeError(Kind::Invalid, 0));
  Answer a;
  {
    auto tok = tokens(ctx);
    if (!tok) return Fail(tok.error());
    a.token = *tok;
    Wipe(*tok);
  }
  if (auto u = net::ParseURL(url); !u) return Fail(MakeError(Kind::Invalid, 0, u.error()));

  net::Request req;
  req.method = std::string(method);
  req.url = std::string(url);
  req.limit = std::move(keep);
  std::string auth;
  auth.reserve(7 + a.token.size());  // no reallocation leaves a copy behind
  auth += "Bearer ";
  auth += a.token;
  req.headers.Set("Authorization", auth);
  Wipe(auth);
  req.headers.Set("Accept", "application/json");
  if (!contentType.empty()) req.headers.Set("Content-Type", contentType);
  if (body) req.SetBody(bytes(*body));

  auto r = hc.RoundTrip(ctx, req);
  req.headers.Wipe("Authorization");
  if (!r) {
    if (ctx.Done()) return Fail(ctx.Error());
    return Fail(MakeError(Kind::Unavailable, 0, r.error()));
  }
  a.resp = std::move(*r);
  return a;
}

Result<net::Response> fetchPlain(const Context& ctx, net::Transport& hc, std::string_view url,
                                 std::string_view range, size_t keep) {
  if (auto u = net::ParseURL(url); !u) return Fail(MakeError(Kind::Invalid, 0, u.error()));
  net::Request req;
  req.url = std::string(url);
  req.limit = [keep](int status) -> size_t { return status == 200 || status == 206 ? keep : 0; };
  if (!range.empty()) req.headers.Set("Range", range);
  auto r = hc.RoundTrip(ctx, req);
  if (!r) {
    if (ctx.Done()) return Fail(ctx.Error());
    return Fail(MakeError(Kind::Unavailable, 0, r.error()));
  }
  return r;
}

std::optional<json::Value> readJSON(net::Response& resp) {
  std::optional<json::Value> out;
  if (!resp.truncated && resp.body.size() <= kJSONLimit) {
    if (auto v = json::Parse(resp.Text()); v && v->is_object()) out = std::move(*v);
  }
  discard(&resp);
  return out;
}

std::string text(const json::Value& members, std::string_view name) {
  if (!members.is_object()) return "";
  const json::Value* v = json::FindMember(members, name);
  return v && v->is_string() ? v->get<std::string>() : "";
}

void discard(net::Response* resp) {
  if (!resp) return;
  resp->body.clear();
  resp->body.shrink_to_fit();
}

Err sleep(const Context& ctx, Duration d) { return ctx.Sleep(d); }

bool isDownloadURL(std::string_view url) {
  auto u = net::ParseURL(url);
  if (!u || u->scheme != "https" || u->hasUser) return false;
  std::string host = LowerASCII(u->host);
  std::string suffix = "." + std::string(kSharePointDomain);
  return host.size() > suffix.size() && host.ends_with(suffix);
}

}  // namespace zelvo::graph
