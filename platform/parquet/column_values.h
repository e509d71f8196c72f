#pragma once
// One leaf column's entries within a row group: a definition and a repetition level per entry,
// and a value per entry whose definition level is the column's maximum.

#include <cstdint>
#include <vector>

#include "platform/parquet/row.h"

namespace vexmor::parquet {

struct ColumnValues {
  std::vector<uint32_t> def;
  std::vector<uint32_t> rep;
  std::vector<Value> values;
};

}  // namespace vexmor::parquet
