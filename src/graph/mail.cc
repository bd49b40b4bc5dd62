#include "graph/mail.h"

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <iterator>
#include <utility>
#include <vector>

#include "base/json.h"
#include "net/curl_transport.h"

namespace zelvo::graph {

namespace {

constexpr size_t kMaxNameLength = 100;  // code points

// The code point at s[i] and its length in bytes; a byte that does not
// start a valid UTF-8 sequence is a code point of its own (0xFFFD here).
std::pair<char32_t, size_t> decode(std::string_view s, size_t i) {
  auto b = static_cast<unsigned char>(s[i]);
  if (b < 0x80) return {b, 1};
  size_t len = b >= 0xF0 && b <= 0xF4 ? 4 : b >= 0xE0 && b <= 0xEF ? 3 : b >= 0xC2 && b <= 0xDF ? 2 : 0;
  if (len == 0 || i + len > s.size()) return {0xFFFD, 1};
  char32_t cp = b & (len == 2 ? 0x1F : len == 3 ? 0x0F : 0x07);
  for (size_t k = 1; k < len; ++k) {
    auto c = static_cast<unsigned char>(s[i + k]);
    if ((c & 0xC0) != 0x80) return {0xFFFD, 1};
    cp = (cp << 6) | (c & 0x3F);
  }
  // Overlong forms, surrogates and values past U+10FFFF are not valid.
  if ((len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) || (cp >= 0xD800 && cp <= 0xDFFF)) {
    return {0xFFFD, 1};
  }
  return {cp, len};
}

// Control characters and the line and paragraph separators: what may not
// stay inside a one-line name.
bool breaksLine(char32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0x2028 || c == 0x2029; }

bool whiteSpace(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// One line of at most 100 code points: every run of line-breaking
// characters becomes one blank, white space at both ends goes.
std::string cleanName(std::string_view s) {
  struct piece {
    std::string_view bytes;
    char32_t cp;
  };
  std::vector<piece> cps;
  bool inBreak = false;
  for (size_t i = 0; i < s.size();) {
    auto [cp, len] = decode(s, i);
    if (breaksLine(cp)) {
      if (!inBreak) cps.push_back({" ", U' '});
      inBreak = true;
    } else {
      cps.push_back({s.substr(i, len), cp});
      inBreak = false;
    }
    i += len;
  }
  size_t first = 0, last = cps.size();
  while (first < last && whiteSpace(cps[first].cp)) ++first;
  while (last > first && whiteSpace(cps[last - 1].cp)) --last;
  last = std::min(last, first + kMaxNameLength);
  std::string out;
  for (size_t k = first; k < last; ++k) out += cps[k].bytes;
  return out;
}

// "5 mrt 2025, 14:30" in the computer's local time zone.
std::string formatDate(const Time& t) {
  static constexpr const char* kMonths[12] = {"jan", "feb", "mrt", "apr", "mei", "jun",
                                              "jul", "aug", "sep", "okt", "nov", "dec"};
  std::time_t secs = static_cast<std::time_t>(t.Unix());
  std::tm local{};
  tzset();  // localtime_r need not look at the zone setting itself
  if (localtime_r(&secs, &local) == nullptr) return t.Format();
  char buf[64];
  std::snprintf(buf, sizeof buf, "%d %s %d, %02d:%02d", local.tm_mday, kMonths[local.tm_mon % 12],
                local.tm_year + 1900, local.tm_hour, local.tm_min);
  return buf;
}

bool ok(int status) { return status >= 200 && status <= 299; }

class mailer final : public Mailer {
 public:
  mailer(TokenFunc tokens, std::shared_ptr<net::Transport> hc) : tokens_(std::move(tokens)), hc_(std::move(hc)) {}

  Err SendShareMail(const Context& ctx, const ShareMail& m) override {
    std::string sender = cleanName(m.SenderName);
    if (sender.empty()) {
      auto name = senderName(ctx);
      if (!name) return name.error();
      sender = std::move(*name);
    }
    json::Ordered content = json::Ordered::object();
    content["contentType"] = "Text";
    content["content"] = Body(m.To, m.Link, m.ExpiresAt, sender);
    json::Ordered address = json::Ordered::object();
    address["address"] = m.To;
    json::Ordered recipient = json::Ordered::object();
    recipient["emailAddress"] = std::move(address);
    json::Ordered message = json::Ordered::object();
    message["subject"] = "Ik deel bestanden met je via Zelvo";
    message["body"] = std::move(content);
    message["toRecipients"] = json::Ordered::array();
    message["toRecipients"].push_back(std::move(recipient));
    json::Ordered doc = json::Ordered::object();
    doc["message"] = std::move(message);
    doc["saveToSentItems"] = true;
    const std::string payload = json::Encode(doc);

    auto a = call(ctx, *hc_, tokens_, "POST", std::string(kGraphBase) + "/v1.0/me/sendMail", "application/json",
                  payload);
    if (!a) return a.error();
    discard(&a->resp);
    return ok(a->resp.status) ? Err() : StatusError(a->resp.status);
  }

 private:
  // The first of the profile's display name, mail address and user
  // principal name that is not empty once cleaned.
  Result<std::string> senderName(const Context& ctx) {
    auto a = call(ctx, *hc_, tokens_, "GET",
                  std::string(kGraphBase) + "/v1.0/me?$select=displayName,mail,userPrincipalName");
    if (!a) return Fail(a.error());
    if (a->resp.status != 200) {
      discard(&a->resp);
      return Fail(StatusError(a->resp.status));
    }
    auto members = readJSON(a->resp);
    if (members) {
      for (const char* field : {"displayName", "mail", "userPrincipalName"}) {
        std::string name = cleanName(text(*members, field));
        if (!name.empty()) return name;
      }
    }
    return Fail(MakeError(Kind::Invalid, 200));
  }

  const TokenFunc tokens_;
  const std::shared_ptr<net::Transport> hc_;
};

}  // namespace

std::string Body(std::string_view /*recipient*/, std::string_view link, const Time& expiresAt,
                 std::string_view senderName) {
  const std::string lines[] = {
      "Beste ontvanger,",
      "",
      "Ik heb via Zelvo versleutelde bestanden voor je klaargezet.",
      "",
      "Open deze link om de bestanden te downloaden:",
      std::string(link),
      "",
      "De link werkt tot " + formatDate(expiresAt) + ". Daarna worden de bestanden verwijderd.",
      "",
      "Zo werkt het:",
      "1. Open de link en vul dit e-mailadres in.",
      "2. Je ontvangt per e-mail een eenmalige code van zes cijfers.",
      "3. Vul de code in en download de bestanden.",
      "",
      "De bestanden zijn bij mij versleuteld en worden pas in jouw browser ontsleuteld.",
      "Stuur deze link niet door: de sleutel zit in de link.",
      "",
      "Met vriendelijke groet,",
      std::string(senderName),
  };
  std::string out;
  for (size_t i = 0; i < std::size(lines); ++i) {
    if (i > 0) out += "\r\n";
    out += lines[i];
  }
  return out;
}

std::shared_ptr<Mailer> NewMailer(TokenFunc tokens, std::shared_ptr<net::Transport> hc) {
  if (!hc) hc = net::DefaultTransport();
  return std::make_shared<mailer>(std::move(tokens), std::move(hc));
}

}  // namespace zelvo::graph
