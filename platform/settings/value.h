#pragma once
// A configuration value as read from a YAML file, an environment variable or a default, before it
// is converted to the type of the record field that receives it.

#include <string>
#include <utility>
#include <vector>

namespace vexmor::settings {

struct Value {
  enum class Kind { kNull, kScalar, kList, kMap };

  Kind kind = Kind::kNull;
  // For kScalar: the text. `plain` marks an unquoted YAML scalar, which may stand for a number or
  // a boolean; environment variables and quoted YAML scalars are always texts.
  std::string text;
  bool plain = false;
  std::vector<Value> items;                            // kList
  std::vector<std::pair<std::string, Value>> entries;  // kMap, keys as written, in file order

  static Value Text(std::string t) {
    Value v;
    v.kind = Kind::kScalar;
    v.text = std::move(t);
    return v;
  }
  static Value Plain(std::string t) {
    Value v = Text(std::move(t));
    v.plain = true;
    return v;
  }
  static Value List(std::vector<Value> items) {
    Value v;
    v.kind = Kind::kList;
    v.items = std::move(items);
    return v;
  }

  bool IsNull() const { return kind == Kind::kNull; }
  // The entry of a map whose key equals name without regard to case, or null.
  const Value* Find(std::string_view name) const;
  // A short description of the value for error texts ("text \"x\"", "list", "map").
  std::string Describe() const;
};

}  // namespace vexmor::settings
