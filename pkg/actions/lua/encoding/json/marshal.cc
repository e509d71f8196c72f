#include <cmath>

#include "pkg/actions/lua/encoding/json/json.h"
#include "platform/gojson/gojson.h"

namespace vexmor::actions::lua::encoding::json {
namespace {

Error Write(const util::Value& value, gojson::Writer& out) {
  if (value.is_null()) {
    out.Null();
  } else if (const auto* b = value.get_if<bool>()) {
    out.Bool(*b);
  } else if (const auto* d = value.get_if<double>()) {
    if (std::isnan(*d)) return errors::New("json: unsupported value: NaN");
    if (std::isinf(*d)) return errors::New(*d > 0 ? "json: unsupported value: +Inf" : "json: unsupported value: -Inf");
    out.Float(*d);
  } else if (const auto* s = value.get_if<std::string>()) {
    out.String(*s);
  } else if (const auto* list = value.get_if<util::List>()) {
    out.BeginArray();
    for (const auto& item : *list) {
      if (Error err = Write(item, out)) return err;
    }
    out.EndArray();
  } else if (const auto* map = value.get_if<util::Map>()) {
    out.BeginObject();  // the map keeps its keys in byte order
    for (const auto& [key, item] : *map) {
      out.Key(key);
      if (Error err = Write(item, out)) return err;
    }
    out.EndObject();
  }
  return {};
}

}  // namespace

Result<std::string> Marshal(const util::Value& value, std::string_view prefix, std::string_view indent) {
  gojson::Writer out;
  if (Error err = Write(value, out)) return Fail(err);
  std::string text = out.Take();
  text += '\n';
  if (prefix.empty() && indent.empty()) return text;
  return gojson::Indent(text, prefix, indent);
}

}  // namespace vexmor::actions::lua::encoding::json
