#pragma once
// A data file's partition values as a typed row, for evaluating partition predicates. Values are
// the texts of the file's "partitionValues"; a missing, null or empty value is null.

#include <string>

#include "deltorn/action/action.h"
#include "deltorn/types/expression.h"

namespace deltorn {

using vexmor::Error;
using vexmor::Result;

class PartitionRowRecord final : public types::RowRecord {
 public:
  PartitionRowRecord(types::StructTypePtr schema, action::PartitionMap values)
      : schema_(std::move(schema)), values_(std::move(values)) {}

  Result<types::Decimal> GetBigDecimal(const std::string& name) const override;
  Result<types::Binary> GetBinary(const std::string& name) const override;
  Result<bool> GetBoolean(const std::string& name) const override;
  Result<int8_t> GetByte(const std::string& name) const override;
  // "YYYY-MM-DD" as UTC midnight.
  Result<types::TimePoint> GetDate(const std::string& name) const override;
  Result<double> GetDouble(const std::string& name) const override;
  Result<float> GetFloat(const std::string& name) const override;
  Result<int32_t> GetInt(const std::string& name) const override;
  Result<int64_t> GetInt64(const std::string& name) const override;
  // Lists, maps and structs are never partition types.
  Result<types::ValueList> GetList(const std::string& name) const override;
  Result<types::ValueMap> GetMap(const std::string& name) const override;
  Result<std::unique_ptr<types::RowRecord>> GetRecord(const std::string& name) const override;
  Result<int16_t> GetShort(const std::string& name) const override;
  Result<std::string> GetString(const std::string& name) const override;
  // "YYYY-MM-DD HH:MM:SS" with an optional fraction of a second, as UTC.
  Result<types::TimePoint> GetTimestamp(const std::string& name) const override;
  Result<bool> IsNullAt(const std::string& name) const override;
  int Length() const override { return static_cast<int>(schema_->Length()); }
  types::StructTypePtr Schema() const override { return schema_; }

 private:
  // The column's text once it exists, has exactly the type `kind`, and holds a value.
  Result<std::string> checkPrimitiveField(const std::string& name, types::Kind kind, std::string_view type_name) const;

  types::StructTypePtr schema_;
  action::PartitionMap values_;
};

}  // namespace deltorn
