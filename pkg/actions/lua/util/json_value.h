#pragma once
// JSON documents as bridge values and back: objects are maps, arrays lists, numbers doubles, null
// the null value. The includer brings nlohmann/json.hpp.

#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "pkg/actions/lua/util/value.h"

namespace vexmor::actions::lua::util {

// Whether the tree that nlohmann::json builds of text fits budget bytes, found without building it:
// a peer's document of many empty members costs many times its text as a tree, so a module that
// parses one checks it first. A text that is not JSON fits (its own parse then fails).
inline bool JSONTreeFits(std::string_view text, size_t budget) {
  using nlohmann::json;
  struct Counter final : nlohmann::json_sax<json> {
    size_t left;
    bool over = false;
    explicit Counter(size_t b) : left(b) {}
    bool Charge(size_t bytes) {
      over = bytes > left;
      if (!over) left -= bytes;
      return !over;
    }
    // Every value is a slot in its container (an array's block may be twice what it holds).
    bool Slot(size_t more = 0) { return Charge(2 * sizeof(json) + more); }
    bool null() override { return Slot(); }
    bool boolean(bool) override { return Slot(); }
    bool number_integer(json::number_integer_t) override { return Slot(); }
    bool number_unsigned(json::number_unsigned_t) override { return Slot(); }
    bool number_float(json::number_float_t, const json::string_t&) override { return Slot(); }
    bool string(json::string_t& s) override {
      return Slot(sizeof(json::string_t) + kAllocOverhead + TextCost(s.size()));
    }
    bool binary(json::binary_t& b) override { return Slot(sizeof(json::binary_t) + kAllocOverhead + b.size()); }
    bool start_object(size_t) override { return Slot(sizeof(json::object_t) + kAllocOverhead); }
    bool key(json::string_t& k) override {
      return Charge(4 * sizeof(void*) + sizeof(std::pair<const std::string, json>) + kAllocOverhead +
                    TextCost(k.size()));
    }
    bool end_object() override { return true; }
    bool start_array(size_t) override { return Slot(sizeof(json::array_t) + kAllocOverhead); }
    bool end_array() override { return true; }
    bool parse_error(size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }
  };
  Counter counter(budget);
  (void)json::sax_parse(text, &counter, json::input_format_t::json, false);
  return !counter.over;
}

inline Value FromJSON(const nlohmann::json& j) {
  using Type = nlohmann::json::value_t;
  switch (j.type()) {
    case Type::object: {
      Map m;
      for (const auto& [k, v] : j.items()) m.emplace(k, FromJSON(v));
      return m;
    }
    case Type::array: {
      List l;
      l.reserve(j.size());
      for (const auto& v : j) l.push_back(FromJSON(v));
      return l;
    }
    case Type::string: return j.get<std::string>();
    case Type::boolean: return j.get<bool>();
    case Type::number_integer:
    case Type::number_unsigned:
    case Type::number_float: return j.get<double>();
    default: return Value();
  }
}

inline nlohmann::json ToJSON(const Value& v) {
  if (const auto* m = v.get_if<Map>()) {
    nlohmann::json o = nlohmann::json::object();
    for (const auto& [k, item] : *m) o[k] = ToJSON(item);
    return o;
  }
  if (const auto* l = v.get_if<List>()) {
    nlohmann::json a = nlohmann::json::array();
    for (const auto& item : *l) a.push_back(ToJSON(item));
    return a;
  }
  if (const auto* s = v.get_if<std::string>()) return *s;
  if (const auto* b = v.get_if<bool>()) return *b;
  if (const auto* d = v.get_if<double>()) return *d;
  return nullptr;
}

}  // namespace vexmor::actions::lua::util
