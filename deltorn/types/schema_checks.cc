/*
 * Checks table schemas by walking their types recursively. traverseColumns runs CheckField on
 * struct fields at every depth, and that asks matchesNullableType whether an array or map hides a
 * NOT NULL. isStructWriteCompatible and isDatatypeWriteCompatible call each other to compare two
 * schemas. explode and recurseIntoComplexTypes also call each other, to flatten a schema into
 * paths for the duplicate name check. In functions returning Error, an empty Error means success.
 */
#include "deltorn/types/schema_checks.h"

#include <map>
#include <set>

#include <fmt/format.h>

#include "deltorn/errno/errno.h"

namespace deltorn::types {

namespace {

// The kind test is what makes the static_cast valid. An absent type gives null, and the pointer is
// borrowed: it lives only as long as the type it came from.
const StructType* AsStruct(const DataTypePtr& t) {
  return t && t->kind() == Kind::kStruct ? static_cast<const StructType*>(t.get()) : nullptr;
}
const ArrayType* AsArray(const DataTypePtr& t) {
  return t && t->kind() == Kind::kArray ? static_cast<const ArrayType*>(t.get()) : nullptr;
}
const MapType* AsMap(const DataTypePtr& t) {
  return t && t->kind() == Kind::kMap ? static_cast<const MapType*>(t.get()) : nullptr;
}

// Takes the path by value, so the caller's path is unchanged and sibling fields start from the
// same parent.
ColumnPath Extend(ColumnPath path, std::string name) {
  path.push_back(std::move(name));
  return path;
}

// Changes ASCII letters only; other bytes, such as those of UTF-8 sequences, pass through as they
// are.
std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// If the type cannot be written as JSON, the error is still returned, with empty text in its
// place.
Error NestedNotNull(std::string_view nest, const ColumnPath& path, const DataTypePtr& type) {
  auto json = ToJSON(type);
  return err::NewDeltaStandaloneError(fmt::format(
      "The {} type of the field {} contains a NOT NULL constraint. Delta does not support NOT NULL constraints "
      "nested within arrays or maps. Parsed $nestType type:\n {}",
      nest, prettyFieldName(path), json ? *json : std::string()));
}

// Field names lower-cased; fails when two are equal but for case.
Result<std::map<std::string, const StructField*>> toFieldMap(const StructType& s) {
  // The values point into the struct's own field list, so the map must not outlive the struct.
  std::map<std::string, const StructField*> out;
  for (const auto& f : s.GetFields()) {
    // emplace does not overwrite, so "id" and "ID" collide here, as do two fields both named "id".
    if (!out.emplace(Lower(f.Name), &f).second) {
      return vexmor::Fail(vexmor::errors::New("Delta tables don't allow field names that only differ by case"));
    }
  }
  return out;
}

}  // namespace

// True when the walk finds no NOT NULL constraint inside the type. Types without nested parts
// pass, as does an absent type.
bool matchesNullableType(const DataTypePtr& type) {
  if (const auto* s = AsStruct(type)) {
    for (const auto& f : s->GetFields()) {
      // One NOT NULL field settles the answer for the whole struct, at whatever depth the
      // recursion meets it.
      if (!f.Nullable || !matchesNullableType(f.DataType)) return false;
    }
    return true;
  }
  if (const auto* a = AsArray(type)) {
    // Only a struct element is looked into. With other elements the array's ContainsNull alone
    // decides.
    return a->ContainsNull && (!AsStruct(a->ElementType) || matchesNullableType(a->ElementType));
  }
  if (const auto* m = AsMap(type)) {
    const bool key_struct = AsStruct(m->KeyType) != nullptr;
    const bool value_struct = AsStruct(m->ValueType) != nullptr;
    // A map with no struct on either side passes whatever its ValueContainsNull says; the flag
    // counts only once a struct is involved.
    if (!key_struct && !value_struct) return true;
    return m->ValueContainsNull && (!key_struct || matchesNullableType(m->KeyType)) &&
           (!value_struct || matchesNullableType(m->ValueType));
  }
  return true;
}

std::string prettyFieldName(const ColumnPath& path) {
  std::string out;
  for (size_t i = 0; i < path.size(); ++i) {
    if (i) out += ".";
    if (path[i].find('.') != std::string::npos) out += "$";
    out += path[i];
  }
  return out;
}

// Looks only inside arrays and maps. The field's own Nullable is not read, so a NOT NULL column
// passes, and a struct field is left to traverseColumns, which descends into it.
Error CheckField(const ColumnPath& path, const StructField& field) {
  const ColumnPath named = Extend(path, field.Name);
  if (const auto* a = AsArray(field.DataType)) {
    if (matchesNullableType(a->ElementType)) return {};
    return NestedNotNull("element", named, a->ElementType);
  }
  if (const auto* m = AsMap(field.DataType)) {
    // The key is checked first and its result kept, so when both sides fail the error names the
    // key.
    const bool key_ok = matchesNullableType(m->KeyType);
    if (key_ok && matchesNullableType(m->ValueType)) return {};
    if (key_ok) return NestedNotNull("value", named, m->ValueType);
    return NestedNotNull("key", named, m->KeyType);
  }
  return {};
}

// Walks depth first and stops at the first error. Array and map levels add "element", "key" or
// "value" to the path, so a field b in an array column a is reached with the path a, element.
Error traverseColumns(const ColumnPath& path, const DataTypePtr& type) {
  if (const auto* a = AsArray(type)) return traverseColumns(Extend(path, "element"), a->ElementType);
  if (const auto* m = AsMap(type)) {
    if (Error e = traverseColumns(Extend(path, "key"), m->KeyType)) return e;
    return traverseColumns(Extend(path, "value"), m->ValueType);
  }
  if (const auto* s = AsStruct(type)) {
    for (const auto& f : s->GetFields()) {
      // Takes the path without the field, since CheckField appends the name itself. Checking
      // before descending makes the error name the outermost column: for a, an array of structs
      // with a NOT NULL b, it names a.
      if (Error e = CheckField(path, f)) return e;
      if (Error e = traverseColumns(Extend(path, f.Name), f.DataType)) return e;
    }
  }
  return {};
}

// False means the schemas are incompatible; an error means one of them has field names that cannot
// be told apart without case.
Result<bool> isStructWriteCompatible(const StructType& existing, const StructType& updated) {
  auto existing_fields = toFieldMap(existing);
  if (!existing_fields) return vexmor::Fail(existing_fields.error());
  auto new_fields = toFieldMap(updated);
  if (!new_fields) return vexmor::Fail(new_fields.error());
  for (const auto& [name, f] : *existing_fields) {
    if (!new_fields->contains(name)) return false;  // a column was dropped
  }
  for (const auto& [name, nf] : *new_fields) {
    auto it = existing_fields->find(name);
    // Added columns are accepted without a look at their type or nullability.
    if (it == existing_fields->end()) continue;  // a new column
    const StructField& ef = *it->second;
    // The maps are keyed by lower-cased name, so "id" and "ID" pair up above and the change of
    // case is refused here.
    if (ef.Name != nf->Name) return false;
    // A NOT NULL column may become nullable, but not the reverse.
    if (ef.Nullable && !nf->Nullable) return false;
    auto ok = isDatatypeWriteCompatible(ef.DataType, nf->DataType);
    // Hands back an error and a plain false alike, ending the walk.
    if (!ok || !*ok) return ok;
  }
  return true;
}

Result<bool> isDatatypeWriteCompatible(const DataTypePtr& existing, const DataTypePtr& updated) {
  if (const auto* es = AsStruct(existing)) {
    if (const auto* ns = AsStruct(updated)) return isStructWriteCompatible(*es, *ns);
  }
  if (const auto* ea = AsArray(existing)) {
    if (const auto* na = AsArray(updated)) {
      // The same rule as for fields: allowed nulls cannot be withdrawn.
      if (ea->ContainsNull && !na->ContainsNull) return false;
      return isDatatypeWriteCompatible(ea->ElementType, na->ElementType);
    }
  }
  if (const auto* em = AsMap(existing)) {
    if (const auto* nm = AsMap(updated)) {
      if (em->ValueContainsNull && !nm->ValueContainsNull) return false;
      auto keys = isDatatypeWriteCompatible(em->KeyType, nm->KeyType);
      if (!keys || !*keys) return keys;
      return isDatatypeWriteCompatible(em->ValueType, nm->ValueType);
    }
  }
  // Reached by types without nested parts and by pairs of different kinds, such as an array and a
  // map, whose names differ. Two absent types are equal; one absent type matches nothing else.
  if (!existing || !updated) return existing == updated;
  return existing->Name() == updated->Name();
}

// Paths of the struct fields found below a type, relative to it. A type with no struct inside
// gives none, so an array of longs adds no "element" path of its own.
std::vector<ColumnPath> recurseIntoComplexTypes(const DataTypePtr& type) {
  std::vector<ColumnPath> out;
  const auto under = [&out](const std::string& level, const DataTypePtr& t) {
    for (auto& p : recurseIntoComplexTypes(t)) {
      p.insert(p.begin(), level);
      out.push_back(std::move(p));
    }
  };
  if (const auto* s = AsStruct(type)) return explode(*s);
  if (const auto* a = AsArray(type)) under("element", a->ElementType);
  if (const auto* m = AsMap(type)) {
    under("key", m->KeyType);
    under("value", m->ValueType);
  }
  return out;
}

// Lists a field before those nested in it. For a column a that is an array of structs with a field
// b, the paths are a and then a, element, b.
std::vector<ColumnPath> explode(const StructType& schema) {
  std::vector<ColumnPath> out;
  for (const auto& f : schema.GetFields()) {
    out.push_back({f.Name});
    if (AsStruct(f.DataType) || AsArray(f.DataType) || AsMap(f.DataType)) {
      for (auto& p : recurseIntoComplexTypes(f.DataType)) {
        p.insert(p.begin(), f.Name);
        out.push_back(std::move(p));
      }
    }
  }
  return out;
}

std::vector<std::string> ExplodeNestedFieldNames(const StructType& schema) {
  std::vector<std::string> out;
  for (const auto& path : explode(schema)) {
    std::string name;
    for (size_t i = 0; i < path.size(); ++i) {
      if (i) name += ".";
      // Backquotes keep a column whose own name is "a.b" apart from a field b inside a, which
      // would otherwise give the same text.
      name += path[i].find('.') != std::string::npos ? "`" + path[i] + "`" : path[i];
    }
    out.push_back(std::move(name));
  }
  return out;
}

// Compares full paths without regard to ASCII case, so x.id and y.id may coexist while x.id and
// X.ID are duplicates. The context only completes the message.
Error CheckColumnNameDuplication(const StructType& schema, std::string_view context) {
  std::set<std::string> seen;
  for (const auto& name : ExplodeNestedFieldNames(schema)) {
    if (!seen.insert(Lower(name)).second) {
      return err::NewDeltaStandaloneError(fmt::format("Found duplicated columns {}", context));
    }
  }
  return {};
}

Error parquetSchemaConverter::checkFieldName(std::string_view name) const {
  // An empty name passes, as it contains none of these characters.
  if (name.find_first_of(" ,;{}()\n\t=") == std::string_view::npos) return {};
  return err::NewDeltaStandaloneError(
      fmt::format("Attribute name \"{}\" contains invalid character(s) among \" ,;{{}}()\\\\n\\\\t=\".\n\t\t\t\t "
                  "|Please use alias to rename it.",
                  name));
}

// Collects the messages of all bad names into one error instead of stopping at the first, so a
// caller sees them together. An empty list passes.
Error parquetSchemaConverter::checkFieldNames(const std::vector<std::string>& names) const {
  std::string text;
  for (const auto& n : names) {
    if (Error e = checkFieldName(n)) text += e.Message();
  }
  if (text.empty()) return {};
  return err::NewDeltaStandaloneError(std::move(text));
}

}  // namespace deltorn::types
