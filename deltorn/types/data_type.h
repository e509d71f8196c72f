#pragma once
// The data types of a table schema. Types are immutable and shared: a schema holds them through
// DataTypePtr, and every operation that "changes" a struct returns a new one.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/errors/errors.h"

namespace deltorn::types {

using vexmor::Error;
using vexmor::Result;

enum class Kind {
  kBinary,
  kBoolean,
  kByte,
  kDate,
  kDouble,
  kFloat,
  kInteger,
  kLong,
  kNull,
  kShort,
  kString,
  kTimestamp,
  kDecimal,
  kArray,
  kMap,
  kStruct,
};

class Column;

class DataType {
 public:
  virtual ~DataType() = default;
  virtual Kind kind() const = 0;
  // "binary", "tinyint", "decimal", "struct", ...
  virtual std::string Name() const = 0;
};
using DataTypePtr = std::shared_ptr<const DataType>;

// The twelve types without fields.
template <Kind K>
class PrimitiveType final : public DataType {
 public:
  Kind kind() const override { return K; }
  std::string Name() const override;
};
using BinaryType = PrimitiveType<Kind::kBinary>;
using BooleanType = PrimitiveType<Kind::kBoolean>;
using ByteType = PrimitiveType<Kind::kByte>;
using DateType = PrimitiveType<Kind::kDate>;
using DoubleType = PrimitiveType<Kind::kDouble>;
using FloatType = PrimitiveType<Kind::kFloat>;
using IntegerType = PrimitiveType<Kind::kInteger>;
using LongType = PrimitiveType<Kind::kLong>;
using NullType = PrimitiveType<Kind::kNull>;
using ShortType = PrimitiveType<Kind::kShort>;
using StringType = PrimitiveType<Kind::kString>;
using TimestampType = PrimitiveType<Kind::kTimestamp>;

// The shared instance of the primitive type of that name, or null for any other name.
DataTypePtr PrimitiveByName(std::string_view name);

class DecimalType final : public DataType {
 public:
  DecimalType(int precision, int scale) : Precision(precision), Scale(scale) {}
  Kind kind() const override { return Kind::kDecimal; }
  std::string Name() const override { return "decimal"; }
  // "decimal(<precision>,<scale>)".
  std::string JSON() const;
  const int Precision;
  const int Scale;
};

class ArrayType final : public DataType {
 public:
  ArrayType(DataTypePtr element, bool contains_null) : ElementType(std::move(element)), ContainsNull(contains_null) {}
  Kind kind() const override { return Kind::kArray; }
  std::string Name() const override { return "array"; }
  const DataTypePtr ElementType;
  const bool ContainsNull;
};

class MapType final : public DataType {
 public:
  MapType(DataTypePtr key, DataTypePtr value, bool value_contains_null)
      : KeyType(std::move(key)), ValueType(std::move(value)), ValueContainsNull(value_contains_null) {}
  Kind kind() const override { return Kind::kMap; }
  std::string Name() const override { return "map"; }
  const DataTypePtr KeyType;
  const DataTypePtr ValueType;
  const bool ValueContainsNull;
};

// Field metadata: a JSON object whose numbers are doubles and whose lists hold one kind of value
// (booleans, doubles, strings or metadata objects).
using FieldMetadata = nlohmann::json;

struct StructField {
  std::string Name;
  DataTypePtr DataType;
  bool Nullable = true;
  std::optional<FieldMetadata> Metadata;  // absent: written as null
};

class StructType final : public DataType {
 public:
  explicit StructType(std::vector<StructField> fields = {});
  Kind kind() const override { return Kind::kStruct; }
  std::string Name() const override { return "struct"; }

  std::vector<std::string> FieldNames() const;
  size_t Length() const { return fields_.size(); }
  const std::vector<StructField>& GetFields() const { return fields_; }
  // The last field of that name (case-sensitive), or "Field <name> does not exist." wrapping
  // ErrIllegalArgument.
  Result<StructField> Get(std::string_view name) const;
  // New structs with the field appended; an existing name is hidden in lookups, not removed.
  std::shared_ptr<const StructType> Add(StructField field) const;
  std::shared_ptr<const StructType> Add2(std::string name, DataTypePtr type) const;
  std::shared_ptr<const StructType> Add3(std::string name, DataTypePtr type, bool nullable) const;
  // A column expression of the field of that name; a name the struct lacks fails as Get does.
  Result<std::shared_ptr<const types::Column>> Column(std::string_view name) const;

 private:
  std::vector<StructField> fields_;
  std::unordered_map<std::string, size_t> index_;  // name -> position of its last field
};
using StructTypePtr = std::shared_ptr<const StructType>;

// The data type a schema JSON text describes.
Result<DataTypePtr> FromJSON(std::string_view text);
// The schema JSON text of a type: members in alphabetical order, no blanks.
Result<std::string> ToJSON(const DataTypePtr& type);

// Nesting deeper than this is refused by FromJSON before decoding.
inline constexpr int kMaxSchemaDepth = 1000;

}  // namespace deltorn::types
