#pragma once
// JSON objects whose member values are kept as their own raw JSON text, so that what the exporter
// does not touch is carried over without being interpreted (numbers keep their exact digits).
//
// Encoding follows one set of rules wherever the exporter writes an object again: keys in
// ascending byte order (a key given twice keeps its last value), no white space between tokens,
// every raw value compacted, and "<", ">", "&", U+2028 and U+2029 inside strings written as
// \u003c, \u003e, \u0026, \u2028 and \u2029. Decoding failures wrap ErrJSONSyntax (not JSON) or
// ErrJSONType (JSON of another kind than the one read).

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/errors/errors.h"

namespace vexmor::actions::lua::vexmor::catalogexport::deltaexport {

// Member values are stored compacted and escaped as above.
class rawObject {
 public:
  // The member of exactly that key, else one whose key equals it without regard to ASCII case;
  // null when none.
  const std::string* FindFold(std::string_view key) const;
  // The key under which FindFold finds its member; nullopt when none.
  std::optional<std::string> KeyFold(std::string_view key) const;
  const std::string* Find(std::string_view key) const;

  // Sets a member to raw JSON text, which must be valid (it is compacted on the way).
  Error Set(const std::string& key, std::string_view raw);
  void Erase(const std::string& key) { members_.erase(key); }

  std::string Encode() const;

 private:
  friend Result<rawObject> decodeRawObject(std::string_view json);
  std::map<std::string, std::string> members_;
};

// An object's text. JSON null gives an empty object; any other kind of value fails.
Result<rawObject> decodeRawObject(std::string_view json);
// A string's value. JSON null gives the empty string; any other kind fails.
Result<std::string> decodeRawString(std::string_view raw);
// An array's elements, each compacted; nullopt for JSON null; any other kind fails.
Result<std::optional<std::vector<std::string>>> decodeRawArray(std::string_view raw);
// Valid JSON text, compacted and escaped as above.
Result<std::string> compactRaw(std::string_view raw);
// A string as JSON, quotes included; bytes that are not UTF-8 become U+FFFD.
std::string encodeRawString(std::string_view s);

// The key of the first member of the object that text begins with: nullopt for "{}" (or an
// object cut off after its brace), ErrJSONLineNotObject when the first token is not "{",
// ErrJSONKeyNotString when the first key is not a string, and a syntax error for text that is not
// JSON up to there. Nothing after the first key is read.
Result<std::optional<std::string>> firstTopLevelKey(std::string_view text);

}  // namespace vexmor::actions::lua::vexmor::catalogexport::deltaexport
