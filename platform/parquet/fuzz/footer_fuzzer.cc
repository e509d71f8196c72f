// Fuzz target of the Parquet reader: the input is taken as a whole file (footer, schema, pages,
// row assembly) and as a bare footer and page header. Any input ends in rows or an error, within
// memory limits far below what its lengths claim.
//
// Built and run for 20 s over corpus/ by the platform_parquet_fuzz test.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "platform/parquet/format.h"
#include "platform/parquet/reader.h"
#include "platform/parquet/schema.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vexmor::parquet;
  std::string_view input(reinterpret_cast<const char*>(data), size);

  ReaderOptions options;
  options.max_page_bytes = size_t{16} << 20;
  options.max_row_group_bytes = size_t{64} << 20;
  if (auto reader = FileReader::Open(std::make_unique<MemorySource>(std::string(input)), options)) {
    for (int rows = 0; rows < 100000; ++rows) {
      if (!(*reader)->Next()) break;
    }
  }

  if (auto meta = DecodeFileMetaData(input)) {
    if (auto schema = Schema::FromElements(meta->schema)) {
      // What the schema gives back must read as the same schema.
      auto again = Schema::FromElements(schema->Elements());
      if (!again || again->ToText() != schema->ToText()) __builtin_trap();
    }
  }
  size_t header_size = 0;
  (void)DecodePageHeader(input, &header_size);
  return 0;
}
