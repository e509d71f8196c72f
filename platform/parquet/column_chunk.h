#pragma once
// Decoding of one column chunk's pages (dictionary, v1 and v2 data pages) into its entries.

#include <cstddef>
#include <string_view>

#include "platform/errors/errors.h"
#include "platform/parquet/column_values.h"
#include "platform/parquet/format.h"
#include "platform/parquet/schema.h"

namespace vexmor::parquet {

// What one row group may still take in memory; every page charges its decompressed bytes and its
// entries' levels before it is decoded, and its values before they are made.
struct ReadBudget {
  size_t max_page_bytes;
  size_t bytes_left;
};

// Decodes every page in chunk (the chunk's bytes from its first page on) into out.
Error DecodeColumnChunk(const Column& column, Codec codec, std::string_view chunk, ReadBudget* budget,
                        ColumnValues* out);

}  // namespace vexmor::parquet
