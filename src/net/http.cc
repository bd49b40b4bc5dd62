/*
 * Keeps header fields in one ordered list searched without regard to case, and builds transports
 * that stand around another. Redirect is an Intercept whose function swaps a request's origin.
 * Intercept packs the function and the inner transport into a TransportFunc, so a call runs from
 * wrapper to function and, if that passes it on, to the inner transport.
 */
#include "net/http.h"

#include <algorithm>

#include "base/random.h"
#include "base/strings.h"
#include "net/url.h"

namespace zelvo::net {

const Err ErrTransport = Err::New("net: overdracht mislukt");
const Err ErrBadRequest = Err::New("net: ongeldig verzoek");
// Must stay below ErrTransport: constants of one file are initialised in order of definition.
const Err ErrProxyAuth = Wrap("net: de proxy vraagt om aanmelding", ErrTransport);

std::optional<std::string> Headers::Get(std::string_view name) const {
  for (const auto& [k, v] : fields_) {
    if (EqualFold(k, name)) return v;
  }
  return std::nullopt;
}

void Headers::Set(std::string_view name, std::string_view value) {
  Del(name);
  Add(name, value);
}

void Headers::Add(std::string_view name, std::string_view value) {
  fields_.emplace_back(std::string(name), std::string(value));
}

void Headers::Del(std::string_view name) {
  std::erase_if(fields_, [&](const auto& f) { return EqualFold(f.first, name); });
}

void Headers::Wipe(std::string_view name) {
  for (auto& [k, v] : fields_) {
    // Zeroed before Del, which would free the strings with their content still in them.
    if (EqualFold(k, name)) zelvo::Wipe(v);
  }
  Del(name);
}

int64_t Request::BodyLength() const {
  int64_t n = 0;
  if (body) {
    for (const auto& p : *body) n += static_cast<int64_t>(p.size());
  }
  return n;
}

std::shared_ptr<Transport> Intercept(std::shared_ptr<Transport> inner, InterceptFunc f) {
  return std::make_shared<TransportFunc>(
      [inner = std::move(inner), f = std::move(f)](const Context& ctx, const Request& req) {
        return f(ctx, req, *inner);
      });
}

std::shared_ptr<Transport> Redirect(std::shared_ptr<Transport> inner, std::map<std::string, std::string> routes) {
  std::map<std::string, std::string> byOrigin;
  for (auto& [from, to] : routes) {
    std::string key = OriginOf(from);
    if (to.ends_with('/')) to.pop_back();  // the request's path brings its own
    byOrigin[key.empty() ? from : key] = to;
  }
  return Intercept(std::move(inner),
                   [byOrigin = std::move(byOrigin)](const Context& ctx, const Request& req, Transport& next) {
                     std::string origin = OriginOf(req.url);
                     auto it = byOrigin.find(origin);
                     if (origin.empty() || it == byOrigin.end()) return next.RoundTrip(ctx, req);
                     // Copies the list of body pieces, not the borrowed bytes.
                     Request moved = req;
                     moved.url = it->second + req.url.substr(origin.size());
                     return next.RoundTrip(ctx, moved);
                   });
}

}  // namespace zelvo::net
