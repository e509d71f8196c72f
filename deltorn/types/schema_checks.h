#pragma once
// Checks of a new table schema before its metadata is written: no NOT NULL nested in arrays or
// maps, no names equal but for case, no characters Parquet column names cannot hold, and write
// compatibility with the schema it replaces.

#include <string>
#include <string_view>
#include <vector>

#include "deltorn/types/data_type.h"

namespace deltorn::types {

// Names from the top of a schema down to a field; "element", "key" and "value" name the levels
// inside arrays and maps.
using ColumnPath = std::vector<std::string>;

// The nested NOT NULL check of a type reached by path; the first failing field ends the walk.
Error traverseColumns(const ColumnPath& path, const DataTypePtr& type);
// The check of one struct field of an array or map type whose parents are path.
Error CheckField(const ColumnPath& path, const StructField& field);
// Whether the type holds no NOT NULL member where a null may be stored.
bool matchesNullableType(const DataTypePtr& type);
// Names joined by "."; a name holding "." gets a "$" in front.
std::string prettyFieldName(const ColumnPath& path);

// Whether data written with the new schema can be read where the existing one was; fails (rather
// than answering) when either struct has two names equal but for case.
Result<bool> isStructWriteCompatible(const StructType& existing, const StructType& updated);
Result<bool> isDatatypeWriteCompatible(const DataTypePtr& existing, const DataTypePtr& updated);

std::vector<ColumnPath> explode(const StructType& schema);
std::vector<ColumnPath> recurseIntoComplexTypes(const DataTypePtr& type);
// Every nested name, components holding "." between back-quotes, joined by ".".
std::vector<std::string> ExplodeNestedFieldNames(const StructType& schema);
// Fails with "Found duplicated columns <context>" when two nested names are equal ignoring case.
Error CheckColumnNameDuplication(const StructType& schema, std::string_view context);

// The names a Parquet column may not have.
class parquetSchemaConverter {
 public:
  Error checkFieldName(std::string_view name) const;
  // One error holding the texts of every failing name, in order; none when all pass.
  Error checkFieldNames(const std::vector<std::string>& names) const;
};

}  // namespace deltorn::types
