#include "platform/gojson/gojson.h"

#include <fmt/format.h>

namespace vexmor::gojson {

namespace {

// Length of the valid UTF-8 sequence at s[i], or 0 when it is not valid.
size_t ValidRune(std::string_view s, size_t i, uint32_t& rune) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  size_t n = 0;
  uint32_t r = 0;
  if (c < 0x80) return rune = c, 1;
  if ((c & 0xE0) == 0xC0) n = 2, r = c & 0x1F;
  else if ((c & 0xF0) == 0xE0) n = 3, r = c & 0x0F;
  else if ((c & 0xF8) == 0xF0) n = 4, r = c & 0x07;
  else return 0;
  if (i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return 0;
    r = (r << 6) | (b(i + k) & 0x3F);
  }
  static const uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  if (r < kMin[n] || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) return 0;
  rune = r;
  return n;
}

}  // namespace

std::string Quote(std::string_view s) {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
          if (c < 0x20 || c == '<' || c == '>' || c == '&') {
            out += "\\u00";
            out += kHex[c >> 4];
            out += kHex[c & 0xF];
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    uint32_t rune = 0;
    size_t n = ValidRune(s, i, rune);
    if (n == 0) {
      out += "\\ufffd";
      ++i;
    } else if (rune == 0x2028 || rune == 0x2029) {
      out += rune == 0x2028 ? "\\u2028" : "\\u2029";
      i += n;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  out += '"';
  return out;
}

void Writer::Separate() {
  if (need_comma_) out_ += ',';
  need_comma_ = false;
}

Writer& Writer::BeginObject() {
  Separate();
  out_ += '{';
  return *this;
}
Writer& Writer::EndObject() {
  out_ += '}';
  need_comma_ = true;
  return *this;
}
Writer& Writer::BeginArray() {
  Separate();
  out_ += '[';
  return *this;
}
Writer& Writer::EndArray() {
  out_ += ']';
  need_comma_ = true;
  return *this;
}
Writer& Writer::Key(std::string_view name) {
  Separate();
  out_ += Quote(name);
  out_ += ':';
  return *this;
}
Writer& Writer::String(std::string_view s) {
  Separate();
  out_ += Quote(s);
  need_comma_ = true;
  return *this;
}
Writer& Writer::Int(int64_t v) {
  Separate();
  out_ += fmt::format("{}", v);
  need_comma_ = true;
  return *this;
}
Writer& Writer::Bool(bool v) {
  Separate();
  out_ += v ? "true" : "false";
  need_comma_ = true;
  return *this;
}
Writer& Writer::Null() {
  Separate();
  out_ += "null";
  need_comma_ = true;
  return *this;
}
Writer& Writer::Raw(std::string_view json) {
  Separate();
  out_ += json;
  need_comma_ = true;
  return *this;
}

}  // namespace vexmor::gojson
