#include "base/base64.h"

namespace zelvo::base64 {

const Err ErrInvalid = Err::New("base64: ongeldige invoer");

namespace {

constexpr char kURL[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
constexpr char kStd[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

std::string encode(std::span<const uint8_t> d, const char* alpha, bool pad) {
  std::string out;
  out.reserve((d.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= d.size(); i += 3) {
    uint32_t v = (uint32_t(d[i]) << 16) | (uint32_t(d[i + 1]) << 8) | d[i + 2];
    out += alpha[v >> 18];
    out += alpha[(v >> 12) & 63];
    out += alpha[(v >> 6) & 63];
    out += alpha[v & 63];
  }
  size_t rest = d.size() - i;
  if (rest == 1) {
    uint32_t v = uint32_t(d[i]) << 16;
    out += alpha[v >> 18];
    out += alpha[(v >> 12) & 63];
    if (pad) out += "==";
  } else if (rest == 2) {
    uint32_t v = (uint32_t(d[i]) << 16) | (uint32_t(d[i + 1]) << 8);
    out += alpha[v >> 18];
    out += alpha[(v >> 12) & 63];
    out += alpha[(v >> 6) & 63];
    if (pad) out += '=';
  }
  return out;
}

int value(char c, const char* alpha) {
  for (int k = 0; k < 64; ++k) {
    if (alpha[k] == c) return k;
  }
  return -1;
}

// Decodes unpadded symbols; refuses a dangling symbol and non-zero unused bits.
Result<std::string> decodeSymbols(std::string_view s, const char* alpha) {
  if (s.size() % 4 == 1) return Fail(ErrInvalid);
  std::string out;
  out.reserve(s.size() * 3 / 4);
  uint32_t acc = 0;
  int bits = 0;
  for (char c : s) {
    int v = value(c, alpha);
    if (v < 0) return Fail(ErrInvalid);
    acc = (acc << 6) | uint32_t(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xFF);
    }
  }
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) return Fail(ErrInvalid);
  return out;
}

}  // namespace

std::string EncodeURL(std::span<const uint8_t> data) { return encode(data, kURL, false); }
std::string EncodeStd(std::span<const uint8_t> data) { return encode(data, kStd, true); }

Result<std::string> DecodeURL(std::string_view text, bool skipLineBreaks) {
  if (!skipLineBreaks) return decodeSymbols(text, kURL);
  std::string clean;
  clean.reserve(text.size());
  for (char c : text) {
    if (c != '\r' && c != '\n') clean += c;
  }
  return decodeSymbols(clean, kURL);
}

Result<std::string> DecodeStd(std::string_view text) {
  if (text.size() % 4 != 0) return Fail(ErrInvalid);
  size_t pad = 0;
  while (pad < 2 && pad < text.size() && text[text.size() - 1 - pad] == '=') ++pad;
  return decodeSymbols(text.substr(0, text.size() - pad), kStd);
}

}  // namespace zelvo::base64
