#pragma once
// Compact JSON written byte for byte as Go's encoding/json writes it, for records whose stored or
// wire form other services read and compare: "<", ">" and "&" escaped as \u003c, \u003e, \u0026
// (unless HTML escaping is off), U+2028 and U+2029 escaped, control characters other than \n, \r
// and \t as \u00XX, each byte that is not UTF-8 replaced by \ufffd, keys in the order written.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace vexmor::gojson {

struct QuoteOptions {
  // Go's default; an encoder with SetEscapeHTML(false) writes "<", ">" and "&" as they are.
  bool escape_html = true;
};

// s as a JSON string literal, quotes included.
std::string Quote(std::string_view s, QuoteOptions options = {});
void AppendQuoted(std::string& out, std::string_view s, QuoteOptions options = {});
void AppendQuoted(fmt::memory_buffer& out, std::string_view s, QuoteOptions options = {});

// A float64 as Go's encoder writes it: the shortest digits that read back exactly, in fixed
// notation, or in exponent form ("1e+21", "1e-7") when the magnitude is below 1e-6 or at least
// 1e21. NaN and the infinities, which Go refuses to encode, give "null".
std::string FormatFloat(double v);

// Compact JSON text (such as Writer's) laid out as Go's json.Indent lays it out: every array
// element and object member on a new line of prefix and one indent per level of nesting, a blank
// after each colon, empty arrays and objects kept as [] and {}, no prefix before the first line.
// Trailing white space after the value is kept.
std::string Indent(std::string_view compact, std::string_view prefix, std::string_view indent);
// The same, or nothing once the text would pass limit bytes (a long indent times a deep nesting
// multiplies the text).
std::optional<std::string> Indent(std::string_view compact, std::string_view prefix, std::string_view indent,
                                  size_t limit);

// Appends one JSON value at a time; commas and colons are placed by the writer.
class Writer {
 public:
  Writer& BeginObject();
  Writer& EndObject();
  Writer& BeginArray();
  Writer& EndArray();
  Writer& Key(std::string_view name);
  Writer& String(std::string_view s);
  Writer& Int(int64_t v);
  Writer& Uint(uint64_t v);
  Writer& Float(double v);
  Writer& Bool(bool v);
  Writer& Null();
  // A value already encoded as JSON, written as it is.
  Writer& Raw(std::string_view json);

  Writer& OptionalInt(const std::optional<int64_t>& v) { return v ? Int(*v) : Null(); }

  const std::string& str() const { return out_; }
  std::string Take() { return std::move(out_); }

 private:
  void Separate();
  std::string out_;
  bool need_comma_ = false;
};

}  // namespace vexmor::gojson
