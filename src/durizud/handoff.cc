#include "durizud/handoff.h"

#include <algorithm>
#include <cstdint>
#include <unordered_set>

#include "base/base64.h"
#include "base/json.h"

namespace zelvo::durizud {

const Err ErrFormat = Err::New("durizud: het adres voldoet niet aan formaat v1");

namespace {

bool idChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '!' ||
         c == '-' || c == '_';
}

bool validID(std::string_view id) {
  return !id.empty() && id.size() <= kMaxIDLength && std::all_of(id.begin(), id.end(), idChar);
}

bool payloadChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_';
}

}  // namespace

bool valid(const Handoff& h) {
  if (!validID(h.DriveID)) return false;
  if (h.ItemIDs.empty() || h.ItemIDs.size() > kMaxItems) return false;
  std::unordered_set<std::string_view> seen;
  for (const auto& id : h.ItemIDs) {
    if (!validID(id) || !seen.insert(id).second) return false;
  }
  return true;
}

Result<std::string> encode(const Handoff& h) {
  // Only ids that keep the rule are written: they need no escaping, so the
  // text below is the single canonical form.
  if (!valid(h)) return Fail(ErrFormat);
  json::Ordered o = json::Ordered::object();
  o["v"] = 1;
  o["d"] = h.DriveID;
  o["i"] = json::StringList(h.ItemIDs);
  return json::Encode(o);
}

Result<std::string> Encode(const Handoff& h) {
  auto payload = encode(h);
  if (!payload) return Fail(payload.error());
  std::string url(kPrefix);
  url += base64::EncodeURL(*payload);
  if (url.size() > kMaxURLBytes) return Fail(ErrFormat);
  return url;
}

Result<Handoff> Parse(std::string_view url) {
  // The length is checked first so that no decoding work is spent on an
  // oversized link from an arbitrary page.
  if (url.size() > kMaxURLBytes || !url.starts_with(kPrefix)) return Fail(ErrFormat);
  std::string_view text = url.substr(kPrefix.size());
  if (text.empty() || !std::all_of(text.begin(), text.end(), payloadChar)) return Fail(ErrFormat);

  auto bytes = base64::DecodeURL(text);
  if (!bytes) return Fail(ErrFormat);
  auto value = json::Parse(*bytes);
  if (!value) return Fail(ErrFormat);

  int64_t version = 0;
  Handoff h;
  json::Reader r(*value, /*strict=*/true);
  r.Int("v", version).Str("d", h.DriveID).StrList("i", h.ItemIDs);
  if (r.Done() || !value->is_object() || version != 1 || !valid(h)) return Fail(ErrFormat);

  // The reader is lenient in ways the link must not be (letter case of
  // names, null members, white space, escapes, number forms, member order,
  // duplicate members): only a payload that is byte for byte its own
  // canonical encoding is the hand-off it appears to be.
  auto canonical = encode(h);
  if (!canonical || *canonical != *bytes) return Fail(ErrFormat);
  return h;
}

}  // namespace zelvo::durizud
