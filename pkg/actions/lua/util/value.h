#pragma once
// The native value exchanged between Lua and C++: null, boolean, number, string, list or map.

#include <cstddef>
#include <map>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace vexmor::actions::lua::util {

// What native copies cost, for modules that bound the copies a script causes by what the state
// may still allocate: the allocator's header and rounding, per block.
inline constexpr size_t kAllocOverhead = 16;

// A string's own block, beyond the object that holds it: none for a text short enough to be kept
// inside the object.
constexpr size_t TextCost(size_t len) { return len < sizeof(std::string) / 2 ? 0 : len + 1 + kAllocOverhead; }

struct Value;
using List = std::vector<Value>;
using Map = std::map<std::string, Value, std::less<>>;

struct Value {
  std::variant<std::monostate, bool, double, std::string, List, Map> v;

  Value() = default;
  Value(std::monostate) {}                     // NOLINT: null
  Value(bool b) : v(b) {}                      // NOLINT
  Value(double d) : v(d) {}                    // NOLINT
  Value(std::string s) : v(std::move(s)) {}    // NOLINT
  Value(const char* s) : v(std::string(s)) {}  // NOLINT
  Value(List l) : v(std::move(l)) {}           // NOLINT
  Value(Map m) : v(std::move(m)) {}            // NOLINT

  bool is_null() const { return std::holds_alternative<std::monostate>(v); }
  template <typename T>
  const T* get_if() const {
    return std::get_if<T>(&v);
  }
  template <typename T>
  T* get_if() {
    return std::get_if<T>(&v);
  }

  friend bool operator==(const Value&, const Value&) = default;
};

// One member of a map: a tree node (colour and three links) holding the key and the value.
inline constexpr size_t kMapEntryCost =
    4 * sizeof(void*) + sizeof(std::pair<const std::string, Value>) + kAllocOverhead;

}  // namespace vexmor::actions::lua::util
