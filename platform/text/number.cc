/*
 * Prints numbers as text: doubles with the fewest digits that read back exactly, byte strings as
 * decimal lists. For doubles, to_chars supplies digits and exponent, and the code then only places
 * the dot, pads with zeros or writes an exponent.
 */
#include <charconv>
#include <cmath>
#include <cstdlib>

#include "platform/text/text.h"

namespace vexmor::text {

std::string FormatFloat(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";

  // The shortest exact digits come from the scientific form "d.ddde±x".
  char sci[64];
  const auto res = std::to_chars(sci, sci + sizeof(sci), v, std::chars_format::scientific);
  const std::string_view text(sci, static_cast<size_t>(res.ptr - sci));
  const size_t e = text.find('e');
  const bool neg = text[0] == '-';
  std::string digits;
  // Keeps the bare digits: "-1.25e+02" gives "125", with the sign in neg and 2 in exp.
  for (char c : text.substr(neg ? 1 : 0, e - (neg ? 1 : 0))) {
    if (c != '.') digits += c;
  }
  const int exp = std::atoi(std::string(text.substr(e + 1)).c_str());

  std::string out = neg ? "-" : "";
  if (exp < -4 || exp >= 6) {
    out += digits[0];
    if (digits.size() > 1) {
      out += '.';
      out.append(digits, 1);
    }
    out += exp < 0 ? "e-" : "e+";
    const int abs_exp = exp < 0 ? -exp : exp;
    // The exponent has at least two digits, as in "1e+06".
    if (abs_exp < 10) out += '0';
    out += std::to_string(abs_exp);
    return out;
  }
  if (exp < 0) {
    out += "0.";
    // 1.5e-03 has exp -3, so two zeros go before "15": "0.0015".
    out.append(static_cast<size_t>(-exp - 1), '0');
    out += digits;
    return out;
  }
  // An exponent of 2 means three digits before the dot: "125" stays as it is, "5" is padded to
  // "500" and "1234" becomes "123.4".
  const auto int_len = static_cast<size_t>(exp) + 1;
  if (digits.size() <= int_len) {
    out += digits;
    out.append(int_len - digits.size(), '0');
  } else {
    out.append(digits, 0, int_len);
    out += '.';
    out.append(digits, int_len);
  }
  return out;
}

std::string FormatByteList(std::string_view bytes) {
  std::string out = "[";
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (i > 0) out.push_back(' ');
    // Without the cast, bytes from 0x80 up would print as negative numbers where char is signed.
    out.append(std::to_string(static_cast<unsigned char>(bytes[i])));
  }
  out.push_back(']');
  return out;
}

}  // namespace vexmor::text
