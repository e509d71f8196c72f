#pragma once
// One leaf column's entries within a row group: a definition and a repetition level per entry,
// and a value per entry whose definition level is the column's maximum.

#include <cstdint>
#include <vector>

#include "platform/parquet/row.h"

namespace vexmor::parquet {

// Levels never exceed the schema's depth (an int16): two bytes each keep large row groups small.
using Level = uint16_t;

struct ColumnValues {
  std::vector<Level> def;
  std::vector<Level> rep;
  std::vector<Value> values;
};

}  // namespace vexmor::parquet
