/*
 * Converts Parquet row values to JSON text and parsed JSON back to row values, walking the schema
 * node and the value side by side. Both directions are mutually recursive: the field functions
 * deal with a repeated field's list, the value functions deal with one value and choose the leaf,
 * LIST, MAP or plain struct form, and each form calls back for its children. The writer and the
 * reader must choose the form by the same tests in the same order, or text written by one would be
 * read as another shape. Writing appends to the caller's string and cannot fail; reading stops at
 * the first mismatch and returns an error naming the field.
 */
#include "pkg/actions/lua/vexmor/catalogexport/deltaexport/parquet_json.h"

#include <cmath>
#include <limits>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "platform/gojson/gojson.h"
#include "platform/text/text.h"

namespace vexmor::actions::lua::vexmor::catalogexport::deltaexport {
namespace {

using nlohmann::json;
using parquet::ConvertedType;
using parquet::Group;
using parquet::List;
using parquet::Node;
using parquet::PhysicalType;
using parquet::Repetition;
using parquet::Value;

// How a LIST group holds its elements: the repeated child, and the node of each element (the
// repeated child's one field in the standard three-level form, the repeated child itself in the
// older two-level forms).
struct ListShape {
  // Both pointers point into the schema node given to ListOf, so a shape is valid only while that
  // node lives.
  const Node* repeated;
  const Node* element;
  // When true, each list item is a one-field group wrapping the element; when false, the item is
  // the element itself.
  bool three_level;
};

// Gives nullopt unless the node is a well-formed LIST, and the caller then goes on to the map and
// struct forms.
std::optional<ListShape> ListOf(const Node& n) {
  if (n.IsLeaf() || n.converted != ConvertedType::kList || n.children.size() != 1) return std::nullopt;
  const Node& rep = n.children[0];
  if (rep.repetition != Repetition::kRepeated) return std::nullopt;
  // A repeated group with one field is normally just the wrapper of the three-level form, but by
  // Parquet's compatibility rules the names "array" and "<list>_tuple" mark it as the element. In
  // a list "tags", a repeated group "tags_tuple" with the one field "x" therefore gives elements
  // that are structs {"x":...}, not bare x values.
  if (!rep.IsLeaf() && rep.children.size() == 1 && rep.name != "array" && rep.name != n.name + "_tuple") {
    return ListShape{&rep, &rep.children[0], true};
  }
  return ListShape{&rep, &rep, false};
}

// A MAP (or MAP_KEY_VALUE) group: its repeated key_value child with the key first.
const Node* MapEntries(const Node& n) {
  if (n.IsLeaf() || (n.converted != ConvertedType::kMap && n.converted != ConvertedType::kMapKeyValue)) return nullptr;
  if (n.children.size() != 1) return nullptr;
  const Node& kv = n.children[0];
  // Both children are required here because callers index children[0] and children[1] unchecked. A
  // group failing this is written and read as a plain struct.
  if (kv.repetition != Repetition::kRepeated || kv.IsLeaf() || kv.children.size() != 2) return nullptr;
  return &kv;
}

// Decides between text and base64 in both directions. IsLeaf has to be tested first, since the
// type is dereferenced right after it.
bool IsStringLeaf(const Node& n) {
  return n.IsLeaf() && *n.type == PhysicalType::kByteArray && n.converted == ConvertedType::kUtf8;
}

// Null when the field is absent or does not hold a list; the writer treats both as an empty
// collection.
const List* RepeatedValues(const Group& g, const Node& rep) {
  const Value* v = parquet::FindField(g, rep.name);
  return v == nullptr ? nullptr : v->As<List>();
}

void AppendFloat(std::string& out, double v) {
  // JSON has no number form for NaN or the infinities, so they become strings, which LeafFromJSON
  // accepts for floating-point columns only.
  if (std::isnan(v)) {
    out += "\"NaN\"";
  } else if (std::isinf(v)) {
    out += v > 0 ? "\"Infinity\"" : "\"-Infinity\"";
  } else {
    out += gojson::FormatFloat(v);
  }
}

// Goes by the type the value holds, not by the schema type; the node matters only for strings,
// where it decides between quoted text and base64.
void AppendLeaf(std::string& out, const Node& n, const Value& v) {
  if (const auto* b = v.As<bool>()) {
    out += *b ? "true" : "false";
  } else if (const auto* i = v.As<int32_t>()) {
    out += std::to_string(*i);
  } else if (const auto* l = v.As<int64_t>()) {
    out += std::to_string(*l);
  } else if (const auto* f = v.As<float>()) {
    AppendFloat(out, *f);
  } else if (const auto* d = v.As<double>()) {
    AppendFloat(out, *d);
  } else if (const auto* s = v.As<std::string>()) {
    gojson::AppendQuoted(out, IsStringLeaf(n) ? *s : text::Base64Encode(*s));
  } else {
    out += "null";
  }
}

// The value of each field of a group, null where absent.
void AppendFields(std::string& out, const Node& n, const Group& g) {
  out += '{';
  bool first = true;
  // Walking the schema rather than the group gives the keys in schema order, whatever order the
  // group stores its fields in.
  for (const Node& child : n.children) {
    if (!first) out += ',';
    first = false;
    gojson::AppendQuoted(out, child.name);
    out += ':';
    // An absent field arrives as a null pointer, which AppendFieldJSON writes as null for a plain
    // field and as [] for a repeated one.
    AppendFieldJSON(out, child, parquet::FindField(g, child.name));
  }
  out += '}';
}

// Expects a leaf node and a non-null JSON value; ValueFromJSON sees to both before calling.
Result<Value> LeafFromJSON(const Node& n, const json& j) {
  auto wrong = [&] {
    return Fail(
        errors::Errorf("field {}: {} is not a {} value", n.name, j.type_name(), parquet::PhysicalTypeName(*n.type)));
  };
  switch (*n.type) {
    case PhysicalType::kBoolean:
      if (!j.is_boolean()) return wrong();
      return Value{j.get<bool>()};
    case PhysicalType::kInt32:
    case PhysicalType::kInt64: {
      // Numbers with a fraction or exponent are refused, even whole ones: 1.0 is a float to the
      // JSON library.
      if (!j.is_number_integer()) return wrong();
      // Must come before the signed read below, which would wrap: 9223372036854775808 is one above
      // the int64 maximum and would come out negative.
      if (j.is_number_unsigned() && j.get<uint64_t>() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
        return wrong();
      }
      const auto v = j.get<int64_t>();
      if (*n.type == PhysicalType::kInt64) return Value{v};
      // The value is read as 64 bits first so that the narrowing can be checked: 2147483648 is
      // refused for an INT32 column instead of wrapping.
      if (v < std::numeric_limits<int32_t>::min() || v > std::numeric_limits<int32_t>::max()) return wrong();
      return Value{static_cast<int32_t>(v)};
    }
    case PhysicalType::kFloat:
    case PhysicalType::kDouble: {
      double v = 0;
      // Integers are accepted too, so 3 is good input for a floating-point column.
      if (j.is_number()) {
        v = j.get<double>();
      } else if (j.is_string() && j.get_ref<const std::string&>() == "NaN") {
        v = std::numeric_limits<double>::quiet_NaN();
      } else if (j.is_string() && j.get_ref<const std::string&>() == "Infinity") {
        v = std::numeric_limits<double>::infinity();
      } else if (j.is_string() && j.get_ref<const std::string&>() == "-Infinity") {
        v = -std::numeric_limits<double>::infinity();
      } else {
        return wrong();
      }
      if (*n.type == PhysicalType::kFloat) return Value{static_cast<float>(v)};
      return Value{v};
    }
    // The remaining physical types travel as JSON strings: UTF-8 columns as they are, others as
    // base64.
    default: {
      if (!j.is_string()) return wrong();
      const auto& s = j.get_ref<const std::string&>();
      if (IsStringLeaf(n)) return Value{s};
      auto bytes = text::Base64Decode(s);
      if (!bytes) return Fail(errors::Errorf("field {}: not base64", n.name));
      return Value{std::move(*bytes)};
    }
  }
}

Result<Value> ListFromJSON(const Node& n, const ListShape& shape, const json& j) {
  if (!j.is_array()) return Fail(errors::Errorf("field {}: {} is not a list", n.name, j.type_name()));
  List items;
  for (const auto& e : j) {
    auto v = ValueFromJSON(*shape.element, e);
    if (!v) return Fail(v.error());
    // The three-level form needs a wrapper group per element. A null element becomes an empty
    // wrapper, so [1,null] gives two items and keeps its length.
    if (shape.three_level) {
      Group entry;
      if (!v->IsNull()) entry.push_back({shape.element->name, std::move(*v)});
      items.push_back(Value{std::move(entry)});
    } else {
      items.push_back(std::move(*v));
    }
  }
  Group g;
  // An empty array becomes a group without the repeated field. That keeps it apart from the null
  // value: AppendValueJSON writes the first as [] and the second as null.
  if (!items.empty()) g.push_back({shape.repeated->name, Value{std::move(items)}});
  return Value{std::move(g)};
}

Result<Value> MapFromJSON(const Node& n, const Node& kv, const json& j) {
  const Node& key = kv.children[0];
  const Node& value = kv.children[1];
  List entries;
  // Converts one entry for both input forms. A null value is left out of the entry, and
  // AppendValueJSON writes it as null again.
  auto add = [&](const json& k, const json& v) -> Error {
    auto kval = ValueFromJSON(key, k);
    if (!kval) return kval.error();
    auto vval = ValueFromJSON(value, v);
    if (!vval) return vval.error();
    Group entry{{key.name, std::move(*kval)}};
    if (!vval->IsNull()) entry.push_back({value.name, std::move(*vval)});
    entries.push_back(Value{std::move(entry)});
    return {};
  };
  // The object form needs string keys, because JSON object keys are strings. The array form is
  // taken for any key type, strings included.
  if (j.is_object() && IsStringLeaf(key)) {
    for (auto it = j.begin(); it != j.end(); ++it) {
      // The key is wrapped as a JSON string so that it passes through the same conversion as a key
      // from the array form.
      if (Error err = add(json(it.key()), it.value())) return Fail(err);
    }
  } else if (j.is_array()) {
    for (const auto& e : j) {
      if (!e.is_object() || !e.contains("key")) return Fail(errors::Errorf("field {}: map entry without key", n.name));
      // A missing "value" counts as null: [{"key":1,"value":"a"},{"key":2}] gives two entries, the
      // second holding only its key.
      if (Error err = add(e["key"], e.contains("value") ? e["value"] : json())) return Fail(err);
    }
  } else {
    return Fail(errors::Errorf("field {}: {} is not a map", n.name, j.type_name()));
  }
  Group g;
  if (!entries.empty()) g.push_back({kv.name, Value{std::move(entries)}});
  return Value{std::move(g)};
}

Result<Value> GroupFromJSON(const Node& n, const json& j) {
  if (!j.is_object()) return Fail(errors::Errorf("field {}: {} is not an object", n.name, j.type_name()));
  // Unknown keys are refused before any field is converted, so a misspelt name gives an error
  // rather than a silently lost value.
  for (auto it = j.begin(); it != j.end(); ++it) {
    bool known = false;
    for (const Node& child : n.children) known = known || child.name == it.key();
    if (!known) return Fail(errors::Errorf("field {}: unknown field {}", n.name, it.key()));
  }
  Group g;
  for (const Node& child : n.children) {
    auto it = j.find(child.name);
    if (it == j.end()) continue;
    auto v = FieldFromJSON(child, *it);
    if (!v) return Fail(v.error());
    // Null fields are left out of the group, so an absent key and an explicit null give the same
    // result.
    if (!v->IsNull()) g.push_back({child.name, std::move(*v)});
  }
  return Value{std::move(g)};
}

}  // namespace

void AppendValueJSON(std::string& out, const Node& n, const Value& v) {
  if (v.IsNull()) {
    out += "null";
    return;
  }
  if (n.IsLeaf()) {
    AppendLeaf(out, n, v);
    return;
  }
  const Group* g = v.As<Group>();
  if (g == nullptr) {
    out += "null";
    return;
  }
  // LIST and MAP nodes are groups as well, so they must be tried before the struct form, which
  // would otherwise expose their inner repeated child.
  if (auto shape = ListOf(n)) {
    const List* items = RepeatedValues(*g, *shape->repeated);
    out += '[';
    for (size_t i = 0; items != nullptr && i < items->size(); ++i) {
      if (i > 0) out += ',';
      const Value& item = (*items)[i];
      const Value* element = &item;
      if (shape->three_level) {
        const Group* entry = item.As<Group>();
        // Unwraps the element; a wrapper without it stands for a null element, so the items
        // {element:1} and {} are written as [1,null].
        element = entry == nullptr ? nullptr : parquet::FindField(*entry, shape->element->name);
      }
      if (element == nullptr) {
        out += "null";
      } else {
        AppendValueJSON(out, *shape->element, *element);
      }
    }
    out += ']';
    return;
  }
  if (const Node* kv = MapEntries(n)) {
    const List* entries = RepeatedValues(*g, *kv);
    // The key's schema type alone picks the form: entries a=1 and b without a value give
    // {"a":1,"b":null} with string keys, while an integer key 1 gives [{"key":1,"value":...}].
    const bool as_object = IsStringLeaf(kv->children[0]);
    out += as_object ? '{' : '[';
    for (size_t i = 0; entries != nullptr && i < entries->size(); ++i) {
      if (i > 0) out += ',';
      const Group* entry = (*entries)[i].As<Group>();
      const Value* key = entry == nullptr ? nullptr : parquet::FindField(*entry, kv->children[0].name);
      const Value* value = entry == nullptr ? nullptr : parquet::FindField(*entry, kv->children[1].name);
      const Value null_value;
      if (as_object) {
        const std::string* k = key == nullptr ? nullptr : key->As<std::string>();
        gojson::AppendQuoted(out, k == nullptr ? std::string_view() : std::string_view(*k));
        out += ':';
      } else {
        out += "{\"key\":";
        AppendValueJSON(out, kv->children[0], key == nullptr ? null_value : *key);
        out += ",\"value\":";
      }
      AppendValueJSON(out, kv->children[1], value == nullptr ? null_value : *value);
      if (!as_object) out += '}';
    }
    out += as_object ? '}' : ']';
    return;
  }
  AppendFields(out, n, *g);
}

// For a repeated node the value is the whole list, and its items go one by one to AppendValueJSON.
// That function ignores the node's repetition, so an item is not taken for a list again.
void AppendFieldJSON(std::string& out, const Node& n, const Value* v) {
  if (n.repetition != Repetition::kRepeated) {
    if (v == nullptr) {
      out += "null";
    } else {
      AppendValueJSON(out, n, *v);
    }
    return;
  }
  const List* items = v == nullptr ? nullptr : v->As<List>();
  out += '[';
  for (size_t i = 0; items != nullptr && i < items->size(); ++i) {
    if (i > 0) out += ',';
    AppendValueJSON(out, n, (*items)[i]);
  }
  out += ']';
}

Result<Value> FieldFromJSON(const Node& n, const json& j) {
  if (n.repetition != Repetition::kRepeated || j.is_null()) return ValueFromJSON(n, j);
  if (!j.is_array()) return Fail(errors::Errorf("field {}: {} is not a list", n.name, j.type_name()));
  List items;
  for (const auto& e : j) {
    auto v = ValueFromJSON(n, e);
    if (!v) return Fail(v.error());
    items.push_back(std::move(*v));
  }
  // An empty array becomes null, which GroupFromJSON leaves out of its group; AppendFieldJSON then
  // writes the absent repeated field as [] again.
  if (items.empty()) return Value{};
  return Value{std::move(items)};
}

// The order of tests mirrors AppendValueJSON and has to change together with it.
Result<Value> ValueFromJSON(const Node& n, const json& j) {
  if (j.is_null()) return Value{};
  if (n.IsLeaf()) return LeafFromJSON(n, j);
  if (auto shape = ListOf(n)) return ListFromJSON(n, *shape, j);
  if (const Node* kv = MapEntries(n)) return MapFromJSON(n, *kv, j);
  return GroupFromJSON(n, j);
}

}  // namespace vexmor::actions::lua::vexmor::catalogexport::deltaexport
