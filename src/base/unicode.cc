/*
 * Builds a name's key by normalising it to NFC through ICU, falling back to the unchanged bytes
 * when the UTF-8 check or ICU fails.
 */
#include "base/unicode.h"

#include <unicode/normalizer2.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

namespace zelvo {

namespace {

bool validUTF8(std::string_view s) {
  int32_t i = 0;
  const auto n = static_cast<int32_t>(s.size());
  while (i < n) {
    UChar32 c;
    // Advances i past the sequence; c turns negative when it is ill-formed.
    U8_NEXT(s.data(), i, n, c);
    if (c < 0) return false;
  }
  return true;
}

}  // namespace

std::string NameKey(std::string_view name) {
  // fromUTF8 would turn ill-formed bytes into U+FFFD, so different broken names could share one
  // key.
  if (!validUTF8(name)) return std::string(name);
  UErrorCode status = U_ZERO_ERROR;
  // ICU owns this shared instance; it must not be deleted.
  const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(status);
  if (U_FAILURE(status)) return std::string(name);
  icu::UnicodeString out =
      nfc->normalize(icu::UnicodeString::fromUTF8(icu::StringPiece(name.data(), static_cast<int32_t>(name.size()))), status);
  if (U_FAILURE(status)) return std::string(name);
  std::string key;
  out.toUTF8String(key);
  return key;
}

}  // namespace zelvo
