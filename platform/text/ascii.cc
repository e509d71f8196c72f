/*
 * Lower-cases and compares text byte by byte through one mapping that changes only A-Z. Bytes of
 * multi-byte UTF-8 characters lie outside that range and pass through untouched.
 */
#include <algorithm>

#include "platform/text/text.h"

namespace vexmor::text {
namespace {

char LowerASCII(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

std::string ToLowerASCII(std::string_view s) {
  std::string out(s);
  std::ranges::transform(out, out.begin(), LowerASCII);
  return out;
}

bool EqualFoldASCII(std::string_view a, std::string_view b) {
  // Both sides are mapped, and texts of different lengths are unequal.
  return std::ranges::equal(a, b, [](char x, char y) { return LowerASCII(x) == LowerASCII(y); });
}

}  // namespace vexmor::text
