#include "base/random.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/rand.h>

#include <mutex>
#include <random>

namespace zelvo {

Err RandomBytes(std::span<uint8_t> out) {
  if (out.empty()) return {};
  if (RAND_bytes(out.data(), static_cast<int>(out.size())) != 1) {
    unsigned long code = ERR_get_error();
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    return Err::New(std::string("willekeurige bytes: ") + buf);
  }
  return {};
}

std::string FormatUUID4(std::span<const uint8_t, 16> in) {
  static const char* hex = "0123456789abcdef";
  uint8_t b[16];
  std::copy(in.begin(), in.end(), b);
  b[6] = static_cast<uint8_t>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<uint8_t>((b[8] & 0x3F) | 0x80);
  std::string s;
  s.reserve(36);
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) s += '-';
    s += hex[b[i] >> 4];
    s += hex[b[i] & 0xF];
  }
  return s;
}

Result<std::string> NewUUID() {
  uint8_t b[16];
  if (Err e = RandomBytes(b)) return Fail(e);
  return FormatUUID4(std::span<const uint8_t, 16>(b));
}

bool IsLowerUUID(std::string_view s) {
  if (s.size() != 36) return false;
  for (size_t i = 0; i < 36; ++i) {
    char c = s[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
      return false;
    }
  }
  return true;
}

uint64_t Jitter(uint64_t n) {
  if (n == 0) return 0;
  static std::mutex mu;
  static std::mt19937_64 gen{std::random_device{}()};
  std::lock_guard lk(mu);
  return std::uniform_int_distribution<uint64_t>(0, n - 1)(gen);
}

void Wipe(void* p, size_t n) {
  if (p && n) OPENSSL_cleanse(p, n);
}

}  // namespace zelvo
