#include "platform/text/utf8.h"

namespace vexmor::text {

Rune DecodeRune(std::string_view s) {
  if (s.empty()) return {kRuneError, 0};
  const auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) return {b0, 1};
  // The lead byte fixes the length and the range of the second byte; the narrowed ranges after
  // E0, ED, F0 and F4 are what rules out overlong forms, surrogates and values past U+10FFFF.
  size_t n = 0;
  char32_t r = 0;
  unsigned lo = 0x80, hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    n = 2, r = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    n = 3, r = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    n = 4, r = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return {kRuneError, 1};
  }
  if (s.size() < n) return {kRuneError, 1};
  for (size_t i = 1; i < n; ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < (i == 1 ? lo : 0x80) || b > (i == 1 ? hi : 0xBF)) return {kRuneError, 1};
    r = (r << 6) | (b & 0x3F);
  }
  return {r, n};
}

bool ValidUTF8(std::string_view s) {
  while (!s.empty()) {
    const Rune r = DecodeRune(s);
    if (r.Invalid()) return false;
    s.remove_prefix(r.width);
  }
  return true;
}

size_t RuneCount(std::string_view s) {
  size_t n = 0;
  for (; !s.empty(); ++n) s.remove_prefix(DecodeRune(s).width);
  return n;
}

}  // namespace vexmor::text
