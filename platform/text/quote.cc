/*
 * Builds a double-quoted, escaped form of arbitrary bytes. Quote alternates between copying runs
 * of plain ASCII and decoding one character at a time for everything else. IsPrint decides whether
 * a decoded character is copied or escaped, and AppendHex writes the digits of numeric escapes.
 */
#include <cstdint>

#include "platform/text/text.h"
#include "platform/text/utf8.h"

namespace vexmor::text {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// Characters Go's %q escapes although they are valid: controls, separators other than the ASCII
// space, format characters, private use and non-characters. Unassigned code points are not
// tracked and are written as they are.
bool IsPrint(char32_t r) {
  if (r < 0x20 || (r >= 0x7F && r <= 0xA0)) return false;
  if (r < 0x7F) return true;
  switch (r) {
    case 0x00AD:
    case 0x061C:
    case 0x06DD:
    case 0x070F:
    case 0x08E2:
    case 0x1680:
    case 0x180E:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
    case 0xFEFF:
    case 0x110BD:
    case 0x110CD:
    case 0xE0001: return false;
    default: break;
  }
  if ((r >= 0x0600 && r <= 0x0605) || (r >= 0x2000 && r <= 0x200F) || (r >= 0x202A && r <= 0x202E) ||
      (r >= 0x2060 && r <= 0x206F) || (r >= 0xFFF9 && r <= 0xFFFB) || (r >= 0x13430 && r <= 0x1343F) ||
      (r >= 0x1BCA0 && r <= 0x1BCA3) || (r >= 0x1D173 && r <= 0x1D17A) || (r >= 0xE0020 && r <= 0xE007F)) {
    return false;
  }
  if ((r >= 0xE000 && r <= 0xF8FF) || r >= 0xF0000) return false;            // private use
  // The mask ignores the plane, so the last two code points of each plane match: U+FFFE and
  // U+FFFF, U+1FFFE and U+1FFFF, and so on.
  if ((r >= 0xFDD0 && r <= 0xFDEF) || (r & 0xFFFE) == 0xFFFE) return false;  // non-characters
  return true;
}

void AppendHex(std::string& out, uint32_t v, int digits) {
  // Starts at the highest digit and keeps leading zeros: 0xAD with four digits gives "00ad".
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += kHex[(v >> shift) & 0xF];
}

}  // namespace

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  while (!s.empty()) {
    // Runs of printable ASCII go in whole.
    size_t plain = 0;
    while (plain < s.size() && s[plain] >= 0x20 && s[plain] < 0x7F && s[plain] != '"' && s[plain] != '\\') ++plain;
    if (plain > 0) {
      out.append(s.substr(0, plain));
      s.remove_prefix(plain);
      // Back to the loop condition, as the run may have ended the text and there would be nothing
      // left to decode.
      continue;
    }
    const Rune rune = DecodeRune(s);
    const char32_t r = rune.value;
    const size_t width = rune.width;
    // Tested before the character's value, so that the offending byte itself is written and not
    // what the decoder put in its place.
    if (rune.Invalid()) {
      out += "\\x";
      AppendHex(out, static_cast<unsigned char>(s[0]), 2);
    } else if (r == '"' || r == '\\') {
      out += '\\';
      out += static_cast<char>(r);
    } else if (IsPrint(r)) {
      out.append(s.substr(0, width));
    } else {
      switch (r) {
        case '\a': out += "\\a"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\v': out += "\\v"; break;
        default:
          if (r < ' ' || r == 0x7F) {
            out += "\\x";
            AppendHex(out, r, 2);
          } else if (r < 0x10000) {
            out += "\\u";
            AppendHex(out, r, 4);
          } else {
            out += "\\U";
            AppendHex(out, r, 8);
          }
      }
    }
    // Advances by the decoded width, so a multi-byte character is consumed whole whether it was
    // copied or escaped.
    s.remove_prefix(width);
  }
  out += '"';
  return out;
}

}  // namespace vexmor::text
