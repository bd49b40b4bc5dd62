// The frame the Microsoft 365 clients share: the Graph error record and
// its kinds, the status table, the bearer request and the plain download,
// reading and dropping answers, and the retry delays with their tunings.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/errors.h"
#include "base/json.h"
#include "base/time.h"
#include "net/http.h"

namespace zelvo::graph {

// Every Graph address is this base followed by a path under "/v1.0/".
inline constexpr std::string_view kGraphBase = "https://graph.microsoft.com";
// Pre-authorised download addresses live on hosts under this domain.
inline constexpr std::string_view kSharePointDomain = "sharepoint.com";

// What went wrong with Microsoft Graph, as callers branch on it.
enum class Kind : int {
  None = 0,          // not a Graph error at all
  Unavailable = 1,   // no answer, or a status worth retrying
  TokenRefused = 2,  // 401
  Denied = 3,        // 403
  NotFound = 4,      // 404 or 410
  Invalid = 5,       // an invalid request or an unexpected answer
};

// The failure record of this module, carried as the payload of an Err whose
// text is "graph: fout soort K (status S)".
struct Error {
  graph::Kind Kind = graph::Kind::None;
  int Status = 0;  // the HTTP status that led to it; 0 when no answer came

  friend bool operator==(const Error&, const Error&) = default;
};

Err MakeError(Kind kind, int status, Err cause = {});
// The record reachable from `err`, or nullptr.
inline const Error* AsError(const Err& err) { return As<Error>(err); }
// The kind of the record reachable from `err`; None when there is none.
Kind KindOf(const Err& err);
// The kind of an answer a client does not accept.
Kind StatusKind(int status);
// The error for such an answer: its kind by the table, and its status.
inline Err StatusError(int status) { return MakeError(StatusKind(status), status); }

// Gives an access token for the resource a client was built for; its
// errors (the session's records, a cancellation) pass through unchanged.
using TokenFunc = std::function<Result<std::string>(const Context&)>;

// How a client retries.
struct tuning {
  int attempts = 0;          // total tries of one operation
  Duration backoff{};        // base delay
  Duration maxBackoff{};     // cap of the computed delay
  Duration maxRetryAfter{};  // cap of a delay the server asks for
  Duration urlMaxAge{};      // how long a download address stays usable

  // The delay before the next try: the answer's Retry-After when it has a
  // usable one, else backoff doubled `attempt` times (capped) plus a random
  // extra of 0 to backoff. Callers pass 1 before the second try.
  Duration wait(const net::Response* resp, int attempt) const { return wait(resp, attempt, Time::Now()); }
  Duration wait(const net::Response* resp, int attempt, const Time& now) const;
};

// The OneDrive key store's tuning, and the SharePoint drive reader's.
inline constexpr tuning KeyStoreTuning{3, std::chrono::milliseconds(300), std::chrono::seconds(2),
                                       std::chrono::seconds(5), Duration::zero()};
inline constexpr tuning DriveTuning{5, std::chrono::milliseconds(500), std::chrono::seconds(30),
                                    std::chrono::seconds(120), std::chrono::minutes(45)};

// The bytes of an accepted answer that readJSON looks at.
inline constexpr size_t kJSONLimit = 1 << 20;

// An answer of `call`, with the token that was sent (wiped when dropped):
// the drive reader reports it when Graph refuses it.
struct Answer {
  net::Response resp;
  std::string token;

  Answer() = default;
  Answer(net::Response r, std::string t) : resp(std::move(r)), token(std::move(t)) {}
  Answer(Answer&& o) noexcept;
  Answer& operator=(Answer&& o) noexcept;
  ~Answer();
};

// Keeps up to kJSONLimit bytes of a 2xx answer and none of any other.
net::BodyLimit JSONLimit();

// A Graph request with a bearer token from `tokens`, Accept
// application/json and, when not empty, `contentType`. Any status comes
// back as an answer; a transport failure is kind 1, a context that ended
// its own error, a token failure that very error.
Result<Answer> call(const Context& ctx, net::Transport& hc, const TokenFunc& tokens, std::string_view method,
                    std::string_view url, std::string_view contentType = {},
                    std::optional<std::string_view> body = std::nullopt, net::BodyLimit keep = JSONLimit());

// A GET of a pre-authorised download address: no Authorization header, the
// Range header when `range` is not empty. `keep` bytes of a 200 or 206
// answer are kept, none of any other.
Result<net::Response> fetchPlain(const Context& ctx, net::Transport& hc, std::string_view url,
                                 std::string_view range, size_t keep);

// The answer's body as one JSON object; nullopt when it is not one (a body
// cut at the limit is not). The body is dropped either way.
std::optional<json::Value> readJSON(net::Response& resp);
// A member of such an object as a string; "" when missing or not a string.
std::string text(const json::Value& members, std::string_view name);
// Drops an answer's body. The transport has already read at most what the
// request kept plus 64 KiB and closed the connection on anything longer.
void discard(net::Response* resp);

// Waits for `d` or the end of the context; the context's error if it ended.
Err sleep(const Context& ctx, Duration d);

// Whether `url` is a SharePoint Online download address: https, no user
// information, a host under the SharePoint Online domain.
bool isDownloadURL(std::string_view url);

}  // namespace zelvo::graph
