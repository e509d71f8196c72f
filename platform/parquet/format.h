#pragma once
// The Parquet footer and page headers as plain structs, with their compact-Thrift codecs. Only the
// fields this library uses are kept; readers skip the rest (statistics, indexes, encryption).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/errors/errors.h"

namespace vexmor::parquet {

// Every malformed file fails with an error that wraps ErrCorrupt.
inline const Error ErrCorrupt = errors::New("corrupt parquet file");
// A valid file that uses what this library does not implement (a codec, an encoding, a type).
inline const Error ErrUnsupported = errors::New("unsupported parquet feature");

// "corrupt parquet file: <what>" and "unsupported <what>", wrapping the two errors above.
Error Corrupt(std::string_view what);
Error Unsupported(std::string_view what);

enum class PhysicalType : int32_t {
  kBoolean = 0,
  kInt32 = 1,
  kInt64 = 2,
  kInt96 = 3,
  kFloat = 4,
  kDouble = 5,
  kByteArray = 6,
  kFixedLenByteArray = 7,
};
enum class Repetition : int32_t { kRequired = 0, kOptional = 1, kRepeated = 2 };
enum class ConvertedType : int32_t { kNone = -1, kUtf8 = 0, kMap = 1, kMapKeyValue = 2, kList = 3 };
enum class Encoding : int32_t {
  kPlain = 0,
  kPlainDictionary = 2,
  kRle = 3,
  kBitPacked = 4,
  kDeltaBinaryPacked = 5,
  kDeltaLengthByteArray = 6,
  kDeltaByteArray = 7,
  kRleDictionary = 8,
  kByteStreamSplit = 9,
};
enum class Codec : int32_t {
  kUncompressed = 0,
  kSnappy = 1,
  kGzip = 2,
  kLzo = 3,
  kBrotli = 4,
  kLz4 = 5,
  kZstd = 6,
  kLz4Raw = 7,
};
enum class PageType : int32_t { kDataPage = 0, kIndexPage = 1, kDictionaryPage = 2, kDataPageV2 = 3 };

// "SNAPPY", "LZO", ... as the format names them; "UNKNOWN(n)" otherwise.
std::string CodecName(Codec codec);
std::string EncodingName(Encoding encoding);
std::string PhysicalTypeName(PhysicalType type);

// What a schema element says about its values beyond what this library interprets (dates,
// timestamps, decimals, integer widths, field ids, ...), kept as the file wrote it so that a file
// written again from a schema that was read keeps its column types.
struct KeptAnnotations {
  std::optional<int32_t> converted_type;  // a converted_type code that ConvertedType does not name
  std::optional<int32_t> scale;
  std::optional<int32_t> precision;
  std::optional<int32_t> field_id;
  std::string logical_type;                   // an uninterpreted LogicalType union, compact Thrift; empty when none
  std::optional<Repetition> root_repetition;  // the root's, which files rarely give
  bool operator==(const KeptAnnotations&) const = default;
};

struct SchemaElement {
  std::optional<PhysicalType> type;  // absent for groups
  std::optional<int32_t> type_length;
  std::optional<Repetition> repetition;  // absent only for the root
  std::string name;
  std::optional<int32_t> num_children;
  ConvertedType converted = ConvertedType::kNone;  // from converted_type or, when absent, logicalType
  KeptAnnotations kept{};                          // written again only when converted is kNone
};

struct ColumnMetaData {
  PhysicalType type = PhysicalType::kBoolean;
  std::vector<Encoding> encodings;
  std::vector<std::string> path;
  Codec codec = Codec::kUncompressed;
  int64_t num_values = 0;
  int64_t total_uncompressed_size = 0;
  int64_t total_compressed_size = 0;
  int64_t data_page_offset = 0;
  std::optional<int64_t> dictionary_page_offset;
};

struct ColumnChunk {
  int64_t file_offset = 0;
  std::optional<ColumnMetaData> meta;  // required by this reader: columns in other files are refused
};

struct RowGroup {
  std::vector<ColumnChunk> columns;
  int64_t total_byte_size = 0;
  int64_t num_rows = 0;
};

struct KeyValue {
  std::string key;
  std::optional<std::string> value;
};

struct FileMetaData {
  int32_t version = 1;
  std::vector<SchemaElement> schema;
  int64_t num_rows = 0;
  std::vector<RowGroup> row_groups;
  std::vector<KeyValue> key_value_metadata;
  std::optional<std::string> created_by;
};

struct DataPageHeader {
  int32_t num_values = 0;
  Encoding encoding = Encoding::kPlain;
  Encoding definition_level_encoding = Encoding::kRle;
  Encoding repetition_level_encoding = Encoding::kRle;
};

struct DataPageHeaderV2 {
  int32_t num_values = 0;
  int32_t num_nulls = 0;
  int32_t num_rows = 0;
  Encoding encoding = Encoding::kPlain;
  int32_t definition_levels_byte_length = 0;
  int32_t repetition_levels_byte_length = 0;
  bool is_compressed = true;
};

struct DictionaryPageHeader {
  int32_t num_values = 0;
  Encoding encoding = Encoding::kPlain;
};

struct PageHeader {
  PageType type = PageType::kDataPage;
  int32_t uncompressed_page_size = 0;
  int32_t compressed_page_size = 0;
  std::optional<DataPageHeader> data_page;
  std::optional<DictionaryPageHeader> dictionary_page;
  std::optional<DataPageHeaderV2> data_page_v2;
};

// Decoders read one struct from the front of data; header_size gets the bytes it took.
// The footer's lists may claim at most max_decoded_bytes of decoded structs in all.
Result<FileMetaData> DecodeFileMetaData(std::string_view data, size_t max_decoded_bytes = size_t{256} << 20);
Result<PageHeader> DecodePageHeader(std::string_view data, size_t* header_size);

std::string EncodeFileMetaData(const FileMetaData& meta);
std::string EncodePageHeader(const PageHeader& header);

}  // namespace vexmor::parquet
