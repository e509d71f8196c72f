/*
 * Provides the names and shared instances of the primitive types, the text form of decimals, and
 * struct types that find fields by name. PrimitiveByName hands out one shared object per kind,
 * made by Instance. Struct types are extended by copying: Add returns a new one, and Add2 and Add3
 * lead to it.
 */
#include "deltorn/types/data_type.h"

#include <array>

#include <fmt/format.h>

#include "deltorn/errno/errno.h"

namespace deltorn::types {

namespace {

// Only the specializations below define name, so using another Kind fails at link time. The values
// are constant-initialized from literals and are ready even for calls made during static
// initialization.
template <Kind K>
struct Named {
  static const std::string_view name;
};
template <>
const std::string_view Named<Kind::kBinary>::name = "binary";
template <>
const std::string_view Named<Kind::kBoolean>::name = "boolean";
template <>
const std::string_view Named<Kind::kByte>::name = "tinyint";
template <>
const std::string_view Named<Kind::kDate>::name = "date";
template <>
const std::string_view Named<Kind::kDouble>::name = "double";
template <>
const std::string_view Named<Kind::kFloat>::name = "float";
template <>
const std::string_view Named<Kind::kInteger>::name = "integer";
template <>
const std::string_view Named<Kind::kLong>::name = "long";
template <>
const std::string_view Named<Kind::kNull>::name = "null";
template <>
const std::string_view Named<Kind::kShort>::name = "smallint";
template <>
const std::string_view Named<Kind::kString>::name = "string";
template <>
const std::string_view Named<Kind::kTimestamp>::name = "timestamp";

// Created on first use; the language makes this initialization safe between threads.
template <Kind K>
DataTypePtr Instance() {
  static const DataTypePtr instance = std::make_shared<PrimitiveType<K>>();
  return instance;
}

}  // namespace

template <Kind K>
std::string PrimitiveType<K>::Name() const {
  return std::string(Named<K>::name);
}

// Matches the exact name and returns null for an unknown one: "tinyint" and "smallint" are found,
// "byte" and "short" are not.
DataTypePtr PrimitiveByName(std::string_view name) {
  static const std::array<DataTypePtr, 12> kAll = {
      Instance<Kind::kBinary>(), Instance<Kind::kBoolean>(), Instance<Kind::kByte>(),    Instance<Kind::kDate>(),
      Instance<Kind::kDouble>(), Instance<Kind::kFloat>(),   Instance<Kind::kInteger>(), Instance<Kind::kLong>(),
      Instance<Kind::kNull>(),   Instance<Kind::kShort>(),   Instance<Kind::kString>(),  Instance<Kind::kTimestamp>()};
  for (const auto& t : kAll) {
    if (t->Name() == name) return t;
  }
  return nullptr;
}

// Precision 10 and scale 2 give "decimal(10,2)".
std::string DecimalType::JSON() const { return fmt::format("decimal({},{})", Precision, Scale); }

StructType::StructType(std::vector<StructField> fields) : fields_(std::move(fields)) {
  // For a repeated name the later position wins: of two fields named a, Get returns the second,
  // while FieldNames lists both.
  for (size_t i = 0; i < fields_.size(); ++i) index_[fields_[i].Name] = i;
}

std::vector<std::string> StructType::FieldNames() const {
  std::vector<std::string> names;
  names.reserve(fields_.size());
  for (const auto& f : fields_) names.push_back(f.Name);
  return names;
}

Result<StructField> StructType::Get(std::string_view name) const {
  auto it = index_.find(std::string(name));
  if (it == index_.end()) {
    return vexmor::Fail(err::Wrap(err::ErrIllegalArgument, fmt::format("Field {} does not exist.", name)));
  }
  return fields_[it->second];
}

// Leaves this object unchanged, so others may keep sharing it. The constructor builds the name
// index anew for the longer list.
StructTypePtr StructType::Add(StructField field) const {
  std::vector<StructField> fields;
  fields.reserve(fields_.size() + 1);
  fields = fields_;
  fields.push_back(std::move(field));
  return std::make_shared<const StructType>(std::move(fields));
}

StructTypePtr StructType::Add2(std::string name, DataTypePtr type) const {
  return Add3(std::move(name), std::move(type), true);
}

StructTypePtr StructType::Add3(std::string name, DataTypePtr type, bool nullable) const {
  // Metadata starts as an empty JSON object, not as JSON null.
  return Add(StructField{std::move(name), std::move(type), nullable, FieldMetadata::object()});
}

// Name is defined in this file, so other files can link to it only for the kinds instantiated
// here. A new kind also needs a Named specialization and an entry in PrimitiveByName.
template class PrimitiveType<Kind::kBinary>;
template class PrimitiveType<Kind::kBoolean>;
template class PrimitiveType<Kind::kByte>;
template class PrimitiveType<Kind::kDate>;
template class PrimitiveType<Kind::kDouble>;
template class PrimitiveType<Kind::kFloat>;
template class PrimitiveType<Kind::kInteger>;
template class PrimitiveType<Kind::kLong>;
template class PrimitiveType<Kind::kNull>;
template class PrimitiveType<Kind::kShort>;
template class PrimitiveType<Kind::kString>;
template class PrimitiveType<Kind::kTimestamp>;

}  // namespace deltorn::types
