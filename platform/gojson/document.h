#pragma once
// Go's forms over a parsed JSON document (nlohmann::json or nlohmann::ordered_json): writing one
// out as Go's encoder would, and reading a key the way Go's decoder fills a field. The includer
// brings the JSON library's header; nothing here needs it until a template is used.

#include <string>
#include <string_view>

#include "platform/gojson/gojson.h"

namespace vexmor::gojson {

// The value under key when obj has it and it is not null; nullptr otherwise. Go's decoder leaves
// a field untouched in both cases, so a reader fills its field only from a non-null result.
template <typename Json>
Json* Present(Json& obj, std::string_view key) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return nullptr;
  return &*it;
}

// Appends j compactly in Go's forms: strings through Quote, floats through FormatFloat, objects
// in the document's own key order.
template <typename Json>
void Write(Writer& w, const Json& j) {
  using Type = typename Json::value_t;
  switch (j.type()) {
    case Type::object:
      w.BeginObject();
      for (auto it = j.begin(); it != j.end(); ++it) {
        w.Key(it.key());
        Write(w, it.value());
      }
      w.EndObject();
      return;
    case Type::array:
      w.BeginArray();
      for (const auto& item : j) Write(w, item);
      w.EndArray();
      return;
    case Type::string: w.String(j.template get_ref<const std::string&>()); return;
    case Type::boolean: w.Bool(j.template get<bool>()); return;
    case Type::number_integer: w.Int(j.template get<int64_t>()); return;
    case Type::number_unsigned: w.Uint(j.template get<uint64_t>()); return;
    case Type::number_float: w.Float(j.template get<double>()); return;
    default: w.Null(); return;  // null, and kinds JSON text has no form for
  }
}

template <typename Json>
std::string Encode(const Json& j) {
  Writer w;
  Write(w, j);
  return w.Take();
}

}  // namespace vexmor::gojson
