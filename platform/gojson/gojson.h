#pragma once
// Compact JSON written byte for byte as Go's encoding/json writes it, for records whose stored or
// wire form other services read and compare: "<", ">" and "&" escaped as \u003c, \u003e, \u0026,
// U+2028 and U+2029 escaped, invalid UTF-8 replaced by U+FFFD, keys in the order written.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vexmor::gojson {

// s as a JSON string literal, quotes included.
std::string Quote(std::string_view s);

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
