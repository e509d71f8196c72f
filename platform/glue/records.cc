/*
 * Converts JSON in two directions by walking a value and a tree of static descriptions side by
 * side. The descriptions come first, leaf kinds before the structs and lists that point at them,
 * and the public functions hand out the three roots. The way in is strict: the first wrong kind,
 * bad time or out-of-range integer ends the recursion with an error and no partial result. The way
 * out has no error path: a value of the wrong kind becomes null instead. Both walks only read the
 * shared shapes, so what a record may hold is changed in the tables, not in the walks.
 */
#include "platform/glue/records.h"

#include <cctype>
#include <chrono>
#include <cmath>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "platform/text/text.h"

namespace vexmor::glue {
namespace {

using Kind = Shape::Kind;
using nlohmann::json;

// Shapes refer to each other by plain address and own nothing they point at. A shape must
// therefore stay in place for as long as another one names it, which namespace scope or a function
// static gives.
const Shape kString{Kind::kString, "string", {}};
const Shape kBool{Kind::kBool, "bool", {}};
// The type text of an integer shape is more than error wording: Decode compares it with "int32" to
// pick the range, and any other text gets the 64-bit range.
const Shape kInt{Kind::kInteger, "int32", {}};
const Shape kLong{Kind::kInteger, "int64", {}};
const Shape kTime{Kind::kTime, "time.Time", {}};
const Shape kStringMap{Kind::kStringMap, "map[string]string", {}};
const Shape kStringList{Kind::kList, "[]string", {}, &kString};

const Shape kColumn{Kind::kStruct,
                    "Column",
                    {{"Name", &kString}, {"Type", &kString}, {"Comment", &kString}, {"Parameters", &kStringMap}}};
const Shape kColumns{Kind::kList, "[]Column", {}, &kColumn};
// The type name here is spelled SerDeInfo, but the member that uses this shape in the storage
// descriptor is SerdeInfo. The member's spelling is the JSON key and the path in errors; the
// type's spelling shows only as the expected type.
const Shape kSerDeInfo{
    Kind::kStruct, "SerDeInfo", {{"Name", &kString}, {"SerializationLibrary", &kString}, {"Parameters", &kStringMap}}};
const Shape kOrder{Kind::kStruct, "Order", {{"Column", &kString}, {"SortOrder", &kInt}}};
const Shape kOrders{Kind::kList, "[]Order", {}, &kOrder};
const Shape kSkewedInfo{Kind::kStruct,
                        "SkewedInfo",
                        {{"SkewedColumnNames", &kStringList},
                         {"SkewedColumnValues", &kStringList},
                         {"SkewedColumnValueLocationMaps", &kStringMap}}};
const Shape kSchemaId{
    Kind::kStruct, "SchemaId", {{"RegistryName", &kString}, {"SchemaArn", &kString}, {"SchemaName", &kString}}};
const Shape kSchemaReference{
    Kind::kStruct,
    "SchemaReference",
    {{"SchemaId", &kSchemaId}, {"SchemaVersionId", &kString}, {"SchemaVersionNumber", &kLong}}};
const Shape kStorageDescriptor{Kind::kStruct,
                               "StorageDescriptor",
                               {{"Columns", &kColumns},
                                {"Location", &kString},
                                {"AdditionalLocations", &kStringList},
                                {"InputFormat", &kString},
                                {"OutputFormat", &kString},
                                {"Compressed", &kBool},
                                {"NumberOfBuckets", &kInt},
                                {"SerdeInfo", &kSerDeInfo},
                                {"BucketColumns", &kStringList},
                                {"SortColumns", &kOrders},
                                {"Parameters", &kStringMap},
                                {"SkewedInfo", &kSkewedInfo},
                                {"StoredAsSubDirectories", &kBool},
                                {"SchemaReference", &kSchemaReference}}};
const Shape kTableIdentifier{
    Kind::kStruct,
    "TableIdentifier",
    {{"CatalogId", &kString}, {"DatabaseName", &kString}, {"Name", &kString}, {"Region", &kString}}};
const Shape kViewRepresentation{Kind::kStruct,
                                "ViewRepresentation",
                                {{"Dialect", &kString},
                                 {"DialectVersion", &kString},
                                 {"ViewOriginalText", &kString},
                                 {"ViewExpandedText", &kString},
                                 {"ValidationConnection", &kString},
                                 {"IsStale", &kBool}}};
const Shape kViewRepresentations{Kind::kList, "[]ViewRepresentation", {}, &kViewRepresentation};
const Shape kViewDefinition{Kind::kStruct,
                            "ViewDefinition",
                            {{"IsProtected", &kBool},
                             {"Definer", &kString},
                             {"SubObjects", &kStringList},
                             {"Representations", &kViewRepresentations}}};
const Shape kFederatedTable{Kind::kStruct,
                            "FederatedTable",
                            {{"Identifier", &kString}, {"DatabaseIdentifier", &kString}, {"ConnectionName", &kString}}};

// The members TableInput and Table share.
std::vector<Member> TableMembers(bool output) {
  std::vector<Member> m = {{"Name", &kString},
                           {"Description", &kString},
                           {"Owner", &kString},
                           {"LastAccessTime", &kTime},
                           {"LastAnalyzedTime", &kTime},
                           {"Retention", &kInt},
                           {"StorageDescriptor", &kStorageDescriptor},
                           {"PartitionKeys", &kColumns},
                           {"ViewOriginalText", &kString},
                           {"ViewExpandedText", &kString},
                           {"TableType", &kString},
                           {"Parameters", &kStringMap},
                           {"TargetTable", &kTableIdentifier},
                           {"ViewDefinition", &kViewDefinition}};
  // Only the answer's table has these. DecodeRecord against the input shape drops them as unknown,
  // so a table that was read and is passed back as input loses its CreateTime or VersionId without
  // an error.
  if (output) {
    m.insert(m.end(), {{"DatabaseName", &kString},
                       {"CreateTime", &kTime},
                       {"UpdateTime", &kTime},
                       {"CreatedBy", &kString},
                       {"IsRegisteredWithLakeFormation", &kBool},
                       {"CatalogId", &kString},
                       {"VersionId", &kString},
                       {"FederatedTable", &kFederatedTable},
                       {"IsMultiDialectView", &kBool}});
  }
  return m;
}

const Shape kPrincipal{Kind::kStruct, "DataLakePrincipal", {{"DataLakePrincipalIdentifier", &kString}}};
const Shape kPrincipalPermissions{
    Kind::kStruct, "PrincipalPermissions", {{"Principal", &kPrincipal}, {"Permissions", &kStringList}}};
const Shape kPrincipalPermissionsList{Kind::kList, "[]PrincipalPermissions", {}, &kPrincipalPermissions};
const Shape kDatabaseIdentifier{
    Kind::kStruct, "DatabaseIdentifier", {{"CatalogId", &kString}, {"DatabaseName", &kString}, {"Region", &kString}}};
const Shape kFederatedDatabase{
    Kind::kStruct, "FederatedDatabase", {{"Identifier", &kString}, {"ConnectionName", &kString}}};
const Shape kDatabaseInput{Kind::kStruct,
                           "DatabaseInput",
                           {{"Name", &kString},
                            {"Description", &kString},
                            {"LocationUri", &kString},
                            {"Parameters", &kStringMap},
                            {"CreateTableDefaultPermissions", &kPrincipalPermissionsList},
                            {"TargetDatabase", &kDatabaseIdentifier},
                            {"FederatedDatabase", &kFederatedDatabase}}};

bool EqualFold(std::string_view a, std::string_view b) {
  // The size test must come first, because this form of std::equal reads as many characters from b
  // as a has. The casts matter too: tolower is undefined for a negative char, which a byte of
  // UTF-8 text can be.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// Returns a pointer into the shape's own member list, or null for an unknown key. The exact
// spelling is tried over the whole list before the folded one, so a member that differs only in
// case could not shadow an exact match. For example, "serdeinfo" fails the first pass and finds
// SerdeInfo in the second.
const Member* FindMember(const Shape& shape, std::string_view key) {
  for (const auto& m : shape.members) {
    if (m.name == key) return &m;
  }
  for (const auto& m : shape.members) {
    if (EqualFold(m.name, key)) return &m;
  }
  return nullptr;
}

std::string_view KindOf(const json& v) {
  switch (v.type()) {
    case json::value_t::string: return "string";
    case json::value_t::boolean: return "bool";
    case json::value_t::array: return "array";
    case json::value_t::object: return "object";
    // The library keeps signed, unsigned and floating-point numbers as separate types; all three
    // share this word.
    default: return "number";
  }
}

// Carries the outermost type name through the recursion, since a nested shape knows only its own
// type while error texts start at the root.
struct Decoder {
  std::string root;  // type of the outermost record

  Error Mismatch(const json& v, const std::string& path, const Shape& shape) const {
    // An empty path means the outermost value itself has the wrong kind, so there is no field to
    // name.
    if (path.empty()) {
      return errors::Errorf("json: cannot unmarshal {} into Go value of type {}", KindOf(v), shape.type);
    }
    return errors::Errorf("json: cannot unmarshal {} into Go struct field {}.{} of type {}", KindOf(v), root, path,
                          shape.type);
  }

  // Returns a new value and leaves v untouched. Recursion depth is bounded by the shape, not by
  // the input: unknown members are never descended into, and no shape leads back to itself.
  Result<json> Decode(const json& v, const Shape& shape, const std::string& path) const {
    switch (shape.kind) {
      case Kind::kString:
        if (!v.is_string()) return Fail(Mismatch(v, path, shape));
        return v;
      case Kind::kBool:
        if (!v.is_boolean()) return Fail(Mismatch(v, path, shape));
        return v;
      case Kind::kInteger: {
        if (!v.is_number()) return Fail(Mismatch(v, path, shape));
        const double d = v.get<double>();
        const double limit = shape.type == "int32" ? 2147483648.0 : 9223372036854775808.0;
        // Both powers of two are exact as doubles, so the range is tested half-open: for int32,
        // 2147483647 and -2147483648 pass and 2147483648 fails. A whole number written as 3.0
        // passes and leaves as the integer 3, while 1.5 fails the trunc test. The test has to
        // precede the cast below, which is undefined for a double outside int64.
        if (std::trunc(d) != d || d >= limit || d < -limit) {
          return Fail(errors::Errorf("json: cannot unmarshal number {} into Go struct field {}.{} of type {}", v.dump(),
                                     root, path, shape.type));
        }
        return json(static_cast<int64_t>(d));
      }
      case Kind::kTime: {
        if (!v.is_string()) return Fail(Mismatch(v, path, shape));
        auto t = text::ParseRFC3339(v.get<std::string>());
        if (!t) return Fail(errors::Errorf("parsing time {} as RFC 3339: {}", v.dump(), t.error().Message()));
        // Anything finer than a millisecond is cut off here: 1.2345 seconds after the epoch
        // becomes 1234 ms and goes out as 1.234.
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t->time_since_epoch()).count();
        return json(static_cast<double>(ms) / 1000.0);
      }
      case Kind::kStringMap: {
        if (!v.is_object()) return Fail(Mismatch(v, path, shape));
        for (const auto& [k, item] : v.items()) {
          // Keys of a map are the caller's data, so they are neither matched nor respelled. Null
          // values are let through and stay in the result, unlike null members of a struct.
          if (!item.is_string() && !item.is_null()) return Fail(Mismatch(item, path + "." + k, kString));
        }
        return v;
      }
      case Kind::kList: {
        if (!v.is_array()) return Fail(Mismatch(v, path, shape));
        json out = json::array();
        for (const auto& item : v) {
          // A null element keeps its place, so the result has as many elements as the input.
          if (item.is_null()) {
            out.push_back(nullptr);
            continue;
          }
          // The path is passed on without an index, so an error inside a list names the field but
          // not which element was at fault.
          auto d = Decode(item, *shape.element, path);
          if (!d) return Fail(d.error());
          out.push_back(*std::move(d));
        }
        return out;
      }
      case Kind::kStruct: {
        if (!v.is_object()) return Fail(Mismatch(v, path, shape));
        json out = json::object();
        for (const auto& [k, item] : v.items()) {
          const Member* m = FindMember(shape, k);
          // A null member counts as absent and is left out of the wire form. No member is required
          // here; a missing one raises no error.
          if (m == nullptr || item.is_null()) continue;
          auto d = Decode(item, *m->shape, path.empty() ? std::string(m->name) : path + "." + std::string(m->name));
          if (!d) return Fail(d.error());
          // The key is written in the shape's spelling, whatever the caller used. If two input
          // keys fold to the same member, the one visited later overwrites the earlier.
          out[std::string(m->name)] = *std::move(d);
        }
        return out;
      }
    }
    return json();
  }
};

// The reverse walk. Member names are looked up exactly here, without the case folding Decode does.
// A member that is absent or null is omitted, but one that is present with the wrong kind appears
// as null.
json Record(const json& v, const Shape& shape) {
  switch (shape.kind) {
    case Kind::kTime: {
      if (!v.is_number()) return nullptr;
      // Rounding undoes floating-point error that a plain cast would turn into a lost millisecond:
      // 1.005 * 1000 comes out just under 1005, which a cast would cut to 1004.
      const auto ms = std::chrono::milliseconds(static_cast<int64_t>(std::llround(v.get<double>() * 1000)));
      return text::FormatRFC3339(text::Time(std::chrono::duration_cast<text::Time::duration>(ms)));
    }
    case Kind::kList: {
      if (!v.is_array()) return nullptr;
      json out = json::array();
      for (const auto& item : v) out.push_back(Record(item, *shape.element));
      return out;
    }
    case Kind::kStruct: {
      if (!v.is_object()) return nullptr;
      json out = json::object();
      for (const auto& m : shape.members) {
        if (auto it = v.find(m.name); it != v.end() && !it->is_null()) out[std::string(m.name)] = Record(*it, *m.shape);
      }
      return out;
    }
    case Kind::kString: return v.is_string() ? v : json();
    case Kind::kBool: return v.is_boolean() ? v : json();
    case Kind::kInteger: return v.is_number() ? v : json();
    case Kind::kStringMap: return v.is_object() ? v : json();
  }
  return nullptr;
}

}  // namespace

const Shape& TableInputShape() {
  // Built on the first call, which the language makes thread-safe, and then kept, so callers may
  // hold on to the reference.
  static const Shape shape{Kind::kStruct, "TableInput", TableMembers(false)};
  return shape;
}

const Shape& GetTableOutputShape() {
  // Must be static as well, because the outer shape stores its address. The extra level is there
  // because the answer holds the table under a "Table" key.
  static const Shape table{Kind::kStruct, "Table", TableMembers(true)};
  static const Shape shape{Kind::kStruct, "GetTableOutput", {{"Table", &table}}};
  return shape;
}

const Shape& CreateDatabaseInputShape() {
  static const Shape shape{Kind::kStruct,
                           "CreateDatabaseInput",
                           {{"CatalogId", &kString}, {"DatabaseInput", &kDatabaseInput}, {"Tags", &kStringMap}}};
  return shape;
}

Result<json> DecodeRecord(const json& in, const Shape& shape) {
  // The empty path marks the outermost value. For a table input of
  // {"storagedescriptor":{"columns":[{"name":5}]}}, the path grows to
  // StorageDescriptor.Columns.Name, and the error reports a number at
  // TableInput.StorageDescriptor.Columns.Name where a string was expected.
  return Decoder{std::string(shape.type)}.Decode(in, shape, "");
}

// An answer that is not an object gives null for a struct shape, so a caller has to check the
// result before looking up members.
json RecordForm(const json& wire, const Shape& shape) { return Record(wire, shape); }

}  // namespace vexmor::glue
