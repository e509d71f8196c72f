#pragma once
// JSON documents as bridge values and back: objects are maps, arrays lists, numbers doubles, null
// the null value. The includer brings nlohmann/json.hpp.

#include <nlohmann/json.hpp>

#include "pkg/actions/lua/util/value.h"

namespace vexmor::actions::lua::util {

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
