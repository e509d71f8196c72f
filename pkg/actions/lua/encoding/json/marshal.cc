#include <cmath>

#include "pkg/actions/lua/encoding/json/json.h"
#include "platform/gojson/gojson.h"

namespace vexmor::actions::lua::encoding::json {
namespace {

const Error ErrTooLarge = errors::New("json: not enough memory");

// At most the bytes the writer adds for s: a byte that it may escape (controls, quotes, HTML
// characters, any byte of a multibyte or invalid sequence) takes at most six.
size_t EscapedSizeBound(std::string_view s) {
  size_t n = s.size() + 2;
  for (const char c : s) {
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b >= 0x80 || c == '"' || c == '\\' || c == '<' || c == '>' || c == '&') n += 5;
  }
  return n;
}

Error Write(const util::Value& value, gojson::Writer& out, size_t budget) {
  // Every scalar is small but a string; a string is refused before it would pass the budget.
  const auto fits = [&](size_t more) { return out.str().size() < budget && more <= budget - out.str().size() - 1; };
  if (!fits(32)) return ErrTooLarge;
  if (value.is_null()) {
    out.Null();
  } else if (const auto* b = value.get_if<bool>()) {
    out.Bool(*b);
  } else if (const auto* d = value.get_if<double>()) {
    if (std::isnan(*d)) return errors::New("json: unsupported value: NaN");
    if (std::isinf(*d)) return errors::New(*d > 0 ? "json: unsupported value: +Inf" : "json: unsupported value: -Inf");
    out.Float(*d);
  } else if (const auto* s = value.get_if<std::string>()) {
    if (!fits(EscapedSizeBound(*s))) return ErrTooLarge;
    out.String(*s);
  } else if (const auto* list = value.get_if<util::List>()) {
    out.BeginArray();
    for (const auto& item : *list) {
      if (Error err = Write(item, out, budget)) return err;
    }
    out.EndArray();
  } else if (const auto* map = value.get_if<util::Map>()) {
    out.BeginObject();  // the map keeps its keys in byte order
    for (const auto& [key, item] : *map) {
      if (!fits(EscapedSizeBound(key) + 1)) return ErrTooLarge;
      out.Key(key);
      if (Error err = Write(item, out, budget)) return err;
    }
    out.EndObject();
  }
  return {};
}

}  // namespace

Result<std::string> Marshal(const util::Value& value, std::string_view prefix, std::string_view indent, size_t budget) {
  gojson::Writer out;
  if (Error err = Write(value, out, budget)) return Fail(err);
  std::string text = out.Take();
  text += '\n';
  if (prefix.empty() && indent.empty()) return text;
  auto indented = gojson::Indent(text, prefix, indent, budget);
  if (!indented) return Fail(ErrTooLarge);
  return std::move(*indented);
}

}  // namespace vexmor::actions::lua::encoding::json
