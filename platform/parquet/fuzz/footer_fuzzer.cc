// Fuzz target of the Parquet reader: the input is taken as a whole file (footer, schema, pages,
// row assembly) and as a bare footer and page header. Any input ends in rows or an error, within
// memory limits far below what its lengths claim.
//
// Build (libFuzzer comes with clang; the compat directory stands in for <expected> on clang 14):
//   clang++ -std=c++2b -O1 -fsanitize=fuzzer,address,undefined -Iplatform/sstable/fuzz/compat -I. \
//     platform/parquet/fuzz/footer_fuzzer.cc platform/parquet/{column_chunk,compression,encoding,format,format_write,reader,row,schema}.cc \
//     platform/thrift/compact.cc platform/errors/errors.cc -lsnappy -lzstd -lz -lfmt -o parquet_footer_fuzzer
//   ./parquet_footer_fuzzer -rss_limit_mb=2048 platform/parquet/fuzz/corpus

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
  options.max_row_group_entries = size_t{1} << 20;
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
