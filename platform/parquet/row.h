#pragma once
// Rows as trees of named fields, the form in which rows are written and read. A row is a group; a
// group's fields are primitive values, groups (nested records, MAP and LIST groups included) or
// lists (the values of a repeated field). A field that is null, or a repeated field without values,
// is absent from the group.

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace vexmor::parquet {

struct Field;
struct Value;
using Group = std::vector<Field>;
using List = std::vector<Value>;

struct Value {
  // Byte arrays of every kind (strings, binary, fixed length, int96) are std::string.
  using Data = std::variant<std::monostate, bool, int32_t, int64_t, float, double, std::string, Group, List>;
  Data data;

  bool IsNull() const { return std::holds_alternative<std::monostate>(data); }
  template <typename T>
  const T* As() const {
    return std::get_if<T>(&data);
  }
  template <typename T>
  T* As() {
    return std::get_if<T>(&data);
  }
  bool operator==(const Value&) const;
};

struct Field {
  std::string name;
  Value value;
  bool operator==(const Field&) const = default;
};

inline bool Value::operator==(const Value& other) const { return data == other.data; }

using Row = Group;

// The first field of that name, or null.
const Value* FindField(const Group& group, std::string_view name);
Value* FindField(Group& group, std::string_view name);

// A short readable form for test failures and error texts: {a: 1, b: [x, y]}.
std::string DebugString(const Value& value);

}  // namespace vexmor::parquet
