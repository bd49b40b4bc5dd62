#include "devserver/util.h"

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <cctype>
#include <charconv>
#include <cstring>

#include "base/random.h"
#include "base/strings.h"

namespace zelvo::devserver {

std::string SHA256Hex(std::string_view data) {
  uint8_t md[SHA256_DIGEST_LENGTH];
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), md, &n, EVP_sha256(), nullptr);
  return HexEncode(std::span<const uint8_t>(md, n));
}

Result<std::string> NewToken() {
  uint8_t b[32];
  if (Err e = RandomBytes(b)) return Fail(Wrap("sleutel voor de opslag maken", e));
  std::string t = HexEncode(b);
  Wipe(b, sizeof b);
  return t;
}

bool ValidEmail(std::string_view s, bool noColon) {
  size_t at = s.find('@');
  if (at == std::string_view::npos || at == 0) return false;
  for (char c : s) {
    if (std::isspace(static_cast<unsigned char>(c))) return false;
    if (noColon && c == ':') return false;
  }
  std::string_view domain = s.substr(at + 1);
  if (domain.find('@') != std::string_view::npos) return false;
  // A dot with at least one character on each side.
  size_t dot = domain.find('.', 1);
  return dot != std::string_view::npos && dot + 1 < domain.size();
}

std::optional<int64_t> BlockIndex(std::string_view blockId) {
  if (blockId.size() != 12) return std::nullopt;
  uint8_t out[9];
  if (EVP_DecodeBlock(out, reinterpret_cast<const uint8_t*>(blockId.data()), 12) != 9) return std::nullopt;
  int64_t index = 0;
  for (int i = 0; i < 8; ++i) {
    if (out[i] < '0' || out[i] > '9') return std::nullopt;
    index = index * 10 + (out[i] - '0');
  }
  // Only the one canonical spelling counts: encode again and compare.
  uint8_t again[13];
  EVP_EncodeBlock(again, out, 8);
  if (std::memcmp(again, blockId.data(), 12) != 0) return std::nullopt;
  return index;
}

std::optional<int64_t> ParseCount(std::string_view s) {
  if (s.empty() || s.size() > 18) return std::nullopt;
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size() || v < 0) return std::nullopt;
  return v;
}

std::optional<std::string> QueryParam(std::string_view target, std::string_view name) {
  size_t q = target.find('?');
  if (q == std::string_view::npos) return std::nullopt;
  std::string_view rest = target.substr(q + 1);
  while (!rest.empty()) {
    size_t amp = rest.find('&');
    std::string_view pair = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
    size_t eq = pair.find('=');
    if (pair.substr(0, eq) != name) continue;
    return PercentDecode(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
  }
  return std::nullopt;
}

}  // namespace zelvo::devserver
