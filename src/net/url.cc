#include "base/strings.h"
#include "net/url.h"

#include <curl/curl.h>

#include <memory>

namespace zelvo::net {

const Err ErrBadURL = Err::New("net: ongeldige URL");

namespace {

struct UrlFree {
  void operator()(CURLU* h) const { curl_url_cleanup(h); }
};

// One part of a parsed URL; nullopt when the URL does not have it.
std::optional<std::string> part(CURLU* h, CURLUPart which) {
  char* v = nullptr;
  // With flags 0 libcurl decodes nothing and adds no default port.
  if (curl_url_get(h, which, &v, 0) != CURLUE_OK || v == nullptr) return std::nullopt;
  std::string s(v);
  curl_free(v);
  return s;
}

// Length of the "scheme://" prefix, or 0 when the text does not start so.
size_t schemePrefix(std::string_view s) {
  size_t i = 0;
  while (i < s.size() && ((s[i] >= 'a' && s[i] <= 'z') || (s[i] >= 'A' && s[i] <= 'Z') ||
                          (i > 0 && ((s[i] >= '0' && s[i] <= '9') || s[i] == '+' || s[i] == '-' || s[i] == '.')))) {
    ++i;
  }
  if (i == 0 || s.substr(i, 3) != "://") return 0;
  return i + 3;
}

}  // namespace

Result<URL> ParseURL(std::string_view text) {
  // libcurl also takes "https:/host" and "https:host"; a hierarchical URL
  // has the two slashes.
  size_t start = schemePrefix(text);
  if (start == 0 || start == text.size() || std::string_view("/?#").find(text[start]) != std::string_view::npos) {
    return Fail(ErrBadURL);
  }
  std::unique_ptr<CURLU, UrlFree> h(curl_url());
  if (!h) return Fail(ErrBadURL);
  std::string s(text);
  // The flag admits schemes this libcurl cannot transfer.
  if (curl_url_set(h.get(), CURLUPART_URL, s.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
    return Fail(ErrBadURL);
  }
  URL u;
  u.scheme = part(h.get(), CURLUPART_SCHEME).value_or("");
  for (char& c : u.scheme) c = LowerASCII(c);
  u.hasUser = part(h.get(), CURLUPART_USER).has_value() || part(h.get(), CURLUPART_PASSWORD).has_value();
  u.host = part(h.get(), CURLUPART_HOST).value_or("");
  u.port = part(h.get(), CURLUPART_PORT).value_or("");
  u.path = part(h.get(), CURLUPART_PATH).value_or("/");
  u.query = part(h.get(), CURLUPART_QUERY);
  u.fragment = part(h.get(), CURLUPART_FRAGMENT);
  if (u.host.empty()) return Fail(ErrBadURL);
  return u;
}

std::string Escape(std::string_view s) { return PercentEncode(s); }

std::string OriginOf(std::string_view url) {
  size_t start = schemePrefix(url);
  if (start == 0) return {};
  size_t end = url.find_first_of("/?#", start);
  if (end == std::string_view::npos) end = url.size();
  std::string out(url.substr(0, end));
  for (char& c : out) c = LowerASCII(c);
  return out;
}

}  // namespace zelvo::net
