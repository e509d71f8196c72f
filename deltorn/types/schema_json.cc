// Reading and writing the JSON form of schemas.

#include <charconv>

#include <fmt/format.h>

#include "deltorn/errno/errno.h"
#include "deltorn/internal/util/util.h"
#include "deltorn/types/data_type.h"
#include "platform/gojson/document.h"

namespace deltorn::types {

namespace {

using Json = nlohmann::json;

// The usual refusal of a bad schema: the message leads the text, and IllegalArgError stays
// findable in the chain.
Error IllegalArg(std::string message) { return err::Wrap(err::NewIllegalArgError(""), message); }

// How a JSON value prints in an error text: strings bare, a missing value as <nil>.
std::string ValueText(const Json* j) {
  if (j == nullptr || j->is_null()) return "<nil>";
  if (j->is_string()) return j->get<std::string>();
  return vexmor::gojson::Encode(*j);
}

Error Unsupported(const Json* j) { return IllegalArg(fmt::format("unsupported type {}", ValueText(j))); }

// The pointer leads into obj and lives no longer than it. A key set to null gives a pointer to a
// null value, not nullptr, so a caller that accepts null tests for both.
const Json* Member(const Json& obj, std::string_view key) {
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

// Matches decimal\(\s*(\d+)\s*,\s*(\-?\d+)\s*\) at s[i]; on success the two numbers' texts.
bool DecimalAt(std::string_view s, size_t i, std::string_view& precision, std::string_view& scale) {
  constexpr std::string_view kOpen = "decimal(";
  // i must not exceed s.size(), or substr throws; NameToType passes only positions that find
  // returned.
  if (s.substr(i, kOpen.size()) != kOpen) return false;
  i += kOpen.size();
  auto blanks = [&] {
    while (i < s.size() && IsBlank(s[i])) ++i;
  };
  // out is a view into s, valid as long as its text is. At least one digit is needed: for "-"
  // alone, i stops at digits and the answer is false.
  auto number = [&](bool signed_, std::string_view& out) {
    const size_t start = i;
    if (signed_ && i < s.size() && s[i] == '-') ++i;
    const size_t digits = i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
    out = s.substr(start, i - start);
    return i > digits;
  };
  blanks();
  if (!number(false, precision)) return false;
  blanks();
  if (i >= s.size() || s[i] != ',') return false;
  ++i;
  blanks();
  if (!number(true, scale)) return false;
  blanks();
  return i < s.size() && s[i] == ')';
}

// The whole text must be one int: a value out of range, such as 99999999999, shows in ec, and
// leftover characters in end.
std::optional<int> ToInt(std::string_view s) {
  int v = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

Result<DataTypePtr> NameToType(const std::string& name) {
  if (name == "decimal") return std::make_shared<const DecimalType>(10, 0);
  // Searches the whole name and takes the first full match. In "decimal(x) decimal(7,2)" the try
  // at 0 stops at the x, the next find starts at 1 and returns 11, and 7 and 2 are read there.
  for (size_t i = name.find("decimal("); i != std::string::npos; i = name.find("decimal(", i + 1)) {
    std::string_view p, s;
    if (!DecimalAt(name, i, p, s)) continue;
    auto precision = ToInt(p);
    auto scale = ToInt(s);
    if (!precision || !scale) break;  // numbers beyond an int are refused with the name
    return std::make_shared<const DecimalType>(*precision, *scale);
  }
  if (auto t = PrimitiveByName(name)) return t;
  return vexmor::Fail(IllegalArg(fmt::format("fail to convert {} to a DataType", name)));
}

// Missing, null and non-boolean values are all refused; no default is assumed.
Result<bool> Flag(const Json& obj, std::string_view key) {
  const Json* v = Member(obj, key);
  if (v == nullptr || !v->is_boolean()) {
    return vexmor::Fail(IllegalArg(fmt::format("{} must be a boolean", key)));
  }
  return v->get<bool>();
}

// Declared early because lists and objects call each other: each object in a list is parsed by
// this, and its own lists go back to ParseMetadataList.
Result<FieldMetadata> ParseMetadata(const Json& obj);

// A value outside lists is kept as decoded, numbers as doubles.
Json Plain(const Json& j) {
  if (j.is_number()) return Json(j.get<double>());
  if (j.is_structured()) {
    // Started with its kind because a default Json is null, and an empty object would come out as
    // null.
    Json out = j.is_object() ? Json::object() : Json::array();
    for (auto it = j.begin(); it != j.end(); ++it) {
      if (j.is_object()) {
        out[it.key()] = Plain(it.value());
      } else {
        out.push_back(Plain(it.value()));
      }
    }
    return out;
  }
  return j;
}

// A list takes the kind of its first element; every element must be of that kind.
Result<Json> ParseMetadataList(const Json& list) {
  Json out = Json::array();
  if (list.empty()) return out;
  const Json& first = list.front();
  // Null and lists cannot set a kind; the error prints the element, so [[1]] reports [1].
  if (!first.is_boolean() && !first.is_number() && !first.is_object() && !first.is_string()) {
    return vexmor::Fail(Unsupported(&first));
  }
  for (const auto& item : list) {
    // The JSON library gives signed, unsigned and floating-point numbers different types, so
    // [1,-2,2.5] would look mixed if those were compared.
    const bool same = first.is_number() ? item.is_number() : item.type() == first.type();
    if (!same) return vexmor::Fail(IllegalArg(fmt::format("mixed list element {}", ValueText(&item))));
    if (item.is_object()) {
      auto m = ParseMetadata(item);
      if (!m) return vexmor::Fail(m.error());
      out.push_back(std::move(*m));
    } else {
      out.push_back(Plain(item));
    }
  }
  return out;
}

Result<FieldMetadata> ParseMetadata(const Json& obj) {
  FieldMetadata out = FieldMetadata::object();
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    if (it.value().is_array()) {
      auto list = ParseMetadataList(it.value());
      if (!list) return vexmor::Fail(list.error());
      out[it.key()] = std::move(*list);
    } else {
      // Plain does not hold lists inside an object to one kind: {"a":{"b":[1,"x"]}} is kept, while
      // {"a":[1,"x"]} is refused.
      out[it.key()] = Plain(it.value());
    }
  }
  return out;
}

Result<DataTypePtr> ParseDataType(const Json* j);

Result<StructField> ParseStructField(const Json& obj) {
  if (!obj.is_object()) return vexmor::Fail(IllegalArg("a struct field must be an object"));
  // The type is read first, so a field with a bad type and a bad name reports the type.
  auto type = ParseDataType(Member(obj, "type"));
  if (!type) return vexmor::Fail(type.error());
  const Json* name = Member(obj, "name");
  if (name == nullptr || !name->is_string()) return vexmor::Fail(IllegalArg("name must be a string"));
  auto nullable = Flag(obj, "nullable");
  if (!nullable) return vexmor::Fail(nullable.error());
  StructField field{name->get<std::string>(), std::move(*type), *nullable, std::nullopt};
  // Missing and null metadata both leave the field with none, which ToJson writes as null; {}
  // stays an empty object.
  if (const Json* m = Member(obj, "metadata"); m != nullptr && !m->is_null()) {
    if (!m->is_object()) return vexmor::Fail(IllegalArg("metadata must be an object"));
    auto metadata = ParseMetadata(*m);
    if (!metadata) return vexmor::Fail(metadata.error());
    field.Metadata = std::move(*metadata);
  }
  return field;
}

Result<DataTypePtr> ParseStruct(const Json& obj) {
  const Json* fields = Member(obj, "fields");
  if (fields == nullptr || !fields->is_array()) return vexmor::Fail(IllegalArg("fields must be a list"));
  std::vector<StructField> out;
  out.reserve(fields->size());
  for (const auto& f : *fields) {
    auto field = ParseStructField(f);
    if (!field) return vexmor::Fail(field.error());
    out.push_back(std::move(*field));
  }
  return std::make_shared<const StructType>(std::move(out));
}

Result<DataTypePtr> ParseDataType(const Json* j) {
  // A string names a primitive or decimal, an object describes a nested type. A missing member
  // arrives as nullptr and is reported as <nil>.
  if (j != nullptr && j->is_string()) return NameToType(j->get<std::string>());
  if (j == nullptr || !j->is_object()) return vexmor::Fail(Unsupported(j));
  const Json* type = Member(*j, "type");
  // A "type" that is no string matches no kind and reaches the last line, which prints that
  // member, not the whole object.
  const std::string kind = type != nullptr && type->is_string() ? type->get<std::string>() : "";
  if (kind == "array") {
    auto element = ParseDataType(Member(*j, "elementType"));
    if (!element) return element;
    auto contains_null = Flag(*j, "containsNull");
    if (!contains_null) return vexmor::Fail(contains_null.error());
    return std::make_shared<const ArrayType>(std::move(*element), *contains_null);
  }
  if (kind == "map") {
    auto key = ParseDataType(Member(*j, "keyType"));
    if (!key) return key;
    auto value = ParseDataType(Member(*j, "valueType"));
    if (!value) return value;
    auto value_contains_null = Flag(*j, "valueContainsNull");
    if (!value_contains_null) return vexmor::Fail(value_contains_null.error());
    return std::make_shared<const MapType>(std::move(*key), std::move(*value), *value_contains_null);
  }
  if (kind == "struct") return ParseStruct(*j);
  return vexmor::Fail(Unsupported(type));
}

// A null type at any depth fails the whole conversion.
Result<Json> ToJson(const DataTypePtr& type) {
  if (type == nullptr) return vexmor::Fail(err::NewIllegalArgError("can not marshal <nil> to json"));
  switch (type->kind()) {
    // Precision and scale must be in the text, or reading it back would give decimal(10,0).
    case Kind::kDecimal: return Json(static_cast<const DecimalType&>(*type).JSON());
    case Kind::kArray: {
      const auto& a = static_cast<const ArrayType&>(*type);
      auto element = ToJson(a.ElementType);
      if (!element) return element;
      // A brace list of pairs led by strings becomes an object. The library sorts its keys, so the
      // order here does not reach the output.
      return Json{{"type", "array"}, {"elementType", std::move(*element)}, {"containsNull", a.ContainsNull}};
    }
    case Kind::kMap: {
      const auto& m = static_cast<const MapType&>(*type);
      auto key = ToJson(m.KeyType);
      if (!key) return key;
      auto value = ToJson(m.ValueType);
      if (!value) return value;
      return Json{{"type", "map"},
                  {"keyType", std::move(*key)},
                  {"valueType", std::move(*value)},
                  {"valueContainsNull", m.ValueContainsNull}};
    }
    case Kind::kStruct: {
      Json fields = Json::array();
      for (const auto& f : static_cast<const StructType&>(*type).GetFields()) {
        auto t = ToJson(f.DataType);
        if (!t) return t;
        fields.push_back(Json{{"name", f.Name},
                              {"type", std::move(*t)},
                              {"nullable", f.Nullable},
                              {"metadata", f.Metadata.value_or(Json(nullptr))}});
      }
      return Json{{"type", "struct"}, {"fields", std::move(fields)}};
    }
    default: return Json(type->Name());
  }
}

}  // namespace

Result<DataTypePtr> FromJSON(std::string_view text) {
  // Comes before the parse because the functions above recurse once per level, and very deep text
  // could exhaust the stack.
  if (auto e = internal::util::CheckJsonDepth(text, kMaxSchemaDepth)) return vexmor::Fail(std::move(e));
  Json doc;
  try {
    doc = Json::parse(text);
  } catch (const nlohmann::json::exception& e) {
    // The library throws on bad text; callers get an ordinary Error, though not an
    // IllegalArgError.
    return vexmor::Fail(vexmor::errors::New(e.what()));
  }
  // doc ends with this call, so the types must hold copies and no pointers into it.
  return ParseDataType(&doc);
}

Result<std::string> ToJSON(const DataTypePtr& type) {
  auto j = ToJson(type);
  if (!j) return vexmor::Fail(j.error());
  return vexmor::gojson::Encode(*j);
}

}  // namespace deltorn::types
