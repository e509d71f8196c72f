/*
 * Produces JSON text and lays it out again with line breaks. Both Quote and AppendQuoted run
 * through the one template QuoteInto, so a std::string and an fmt buffer receive the same bytes.
 * Writer appends to one string and remembers a single flag, need_comma_: a finished value sets it
 * and the next Separate spends it. It keeps no stack of open brackets, so the caller must balance
 * Begin and End calls and follow each Key with one value. Indent works on finished text, character
 * by character, tracking only strings and depth.
 */
#include "platform/gojson/gojson.h"

#include <charconv>
#include <cmath>

#include "platform/text/utf8.h"

namespace vexmor::gojson {

namespace {

using namespace std::string_view_literals;

// Go's encodeState.string: bytes that need no escape are copied in runs; a byte that is not
// UTF-8 becomes \ufffd and the walk goes on at the next byte.
template <typename Out>
void QuoteInto(Out& out, std::string_view s, QuoteOptions options) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  size_t start = 0;  // s[start, i) is copied as it is
  size_t i = 0;
  // Flushes the pending run, writes the replacement and skips width source bytes. For a"b the
  // quote at i = 1 flushes a, appends the escaped quote and restarts the run at 2.
  auto escape = [&](std::string_view with, size_t width) {
    out.append(s.substr(start, i - start));
    out.append(with);
    i += width;
    start = i;
  };
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      const bool html = c == '<' || c == '>' || c == '&';
      if (c >= 0x20 && c != '"' && c != '\\' && !(html && options.escape_html)) {
        ++i;
        continue;
      }
      switch (c) {
        case '"': escape("\\\""sv, 1); break;
        case '\\': escape("\\\\"sv, 1); break;
        case '\n': escape("\\n"sv, 1); break;
        case '\r': escape("\\r"sv, 1); break;
        case '\t': escape("\\t"sv, 1); break;
        default: {
          // The two hex digits are the high and low half of the byte, so 0x1f ends in 1f.
          const char u[] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
          escape(std::string_view(u, sizeof(u)), 1);
        }
      }
      continue;
    }
    const text::Rune r = text::DecodeRune(s.substr(i));
    if (r.Invalid()) {
      escape("\\ufffd"sv, 1);
    } else if (r.value == 0x2028 || r.value == 0x2029) {
      // Valid JSON, but they end a line in JavaScript.
      escape(r.value == 0x2028 ? "\\u2028"sv : "\\u2029"sv, r.width);
    } else {
      // A valid rune only moves i; start stays behind, so its bytes go out with the next flush or
      // the final append.
      i += r.width;
    }
  }
  out.append(s.substr(start));
  out.push_back('"');
}

}  // namespace

std::string Quote(std::string_view s, QuoteOptions options) {
  std::string out;
  out.reserve(s.size() + 2);
  QuoteInto(out, s, options);
  return out;
}

void AppendQuoted(std::string& out, std::string_view s, QuoteOptions options) { QuoteInto(out, s, options); }
void AppendQuoted(fmt::memory_buffer& out, std::string_view s, QuoteOptions options) { QuoteInto(out, s, options); }

std::string FormatFloat(double v) {
  if (!std::isfinite(v)) return "null";
  const double a = std::fabs(v);
  // Fixed form is used only for zero and magnitudes from 1e-6 to below 1e21, so even a sign,
  // leading zeros and 17 digits stay well within 64 characters.
  char buf[64];
  // Zero is tested apart because it is also below 1e-6 and would otherwise come out with an
  // exponent.
  const auto format = (a != 0 && (a < 1e-6 || a >= 1e21)) ? std::chars_format::scientific : std::chars_format::fixed;
  const auto res = std::to_chars(buf, buf + sizeof(buf), v, format);
  size_t n = static_cast<size_t>(res.ptr - buf);
  // to_chars writes at least two exponent digits. For 1e-07, n is 5 and the e sits at n - 4, so
  // the 7 moves over the 0. In 1e-100 the e sits at n - 5 and nothing matches; positive exponents
  // start at 21 and have no leading zero.
  if (format == std::chars_format::scientific && n >= 4 && buf[n - 4] == 'e' && buf[n - 3] == '-' &&
      buf[n - 2] == '0') {
    buf[n - 2] = buf[n - 1];  // e-07 -> e-7
    --n;
  }
  return std::string(buf, n);
}

// Runs before every key and value but not before a closing bracket. Clearing the flag here is what
// keeps an opening bracket or a key from being followed by a comma.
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
  // The closed object now counts as a finished value of whatever encloses it, even if it was
  // empty.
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
  AppendQuoted(out_, name);
  // need_comma_ stays false after the colon, so the member's value follows directly.
  out_ += ':';
  return *this;
}
Writer& Writer::String(std::string_view s) {
  Separate();
  AppendQuoted(out_, s);
  need_comma_ = true;
  return *this;
}
Writer& Writer::Int(int64_t v) {
  Separate();
  out_ += fmt::format("{}", v);
  need_comma_ = true;
  return *this;
}
Writer& Writer::Uint(uint64_t v) {
  Separate();
  out_ += fmt::format("{}", v);
  need_comma_ = true;
  return *this;
}
Writer& Writer::Float(double v) {
  Separate();
  out_ += FormatFloat(v);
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
  // Nothing parses the text; it must be exactly one complete JSON value.
  out_ += json;
  need_comma_ = true;
  return *this;
}

std::string Indent(std::string_view compact, std::string_view prefix, std::string_view indent) {
  // With npos as the limit the budget cannot run out in practice, so the optional holds a value.
  return *Indent(compact, prefix, indent, std::string::npos);
}

std::optional<std::string> Indent(std::string_view compact, std::string_view prefix, std::string_view indent,
                                  size_t limit) {
  std::string out;
  bool over = false;
  size_t depth = 0;
  bool in_string = false, escaped = false;
  bool need_indent = false;  // an opening bracket waits to see whether its value is empty
  const auto newline = [&](size_t level) {
    const size_t room = out.size() < limit ? limit - out.size() : 0;
    // The order matters: the prefix test keeps the subtraction from wrapping, and dividing avoids
    // overflow in level times indent size. With room 10, a 1-byte prefix and a 2-byte indent, (10
    // - 1 - 1) / 2 allows level 4 and refuses 5.
    if (over || 1 + prefix.size() > room || (!indent.empty() && level > (room - 1 - prefix.size()) / indent.size())) {
      over = true;
      return;
    }
    out += '\n';
    out += prefix;
    for (size_t i = 0; i < level; i++) out += indent;
  };
  for (const char c : compact) {
    if (over) return std::nullopt;
    if (in_string) {
      out += c;
      // An escaped character never ends the string, and the second backslash of a pair does not
      // escape what follows it.
      if (escaped)
        escaped = false;
      else if (c == '\\')
        escaped = true;
      else if (c == '"')
        in_string = false;
      continue;
    }
    if (need_indent && c != '}' && c != ']') {
      need_indent = false;
      newline(++depth);
    }
    switch (c) {
      case '{':
      case '[':
        need_indent = true;
        out += c;
        break;
      case ',':
        out += c;
        newline(depth);
        break;
      case ':': out += ": "; break;
      case '}':
      case ']':
        if (need_indent) {
          need_indent = false;
        } else {
          if (depth > 0) depth--;  // unbalanced input must not wrap the count
          newline(depth);
        }
        out += c;
        break;
      case '"':
        in_string = true;
        out += c;
        break;
      default: out += c;
    }
  }
  // Catches a line break refused at the last character, after which the check at the top of the
  // loop does not run again.
  if (over) return std::nullopt;
  return out;
}

}  // namespace vexmor::gojson
