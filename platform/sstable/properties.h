#pragma once
// The metaindex (names of the table's other blocks) and the properties block.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "platform/errors/errors.h"
#include "platform/sstable/block.h"
#include "platform/sstable/format.h"

namespace vexmor::sstable {

// Metaindex names.
inline constexpr std::string_view kPropertiesBlockName = "rocksdb.properties";
inline constexpr std::string_view kRangeDelBlockName = "rocksdb.range_del2";
inline constexpr std::string_view kLegacyRangeDelBlockName = "rocksdb.range_del";
// Names the newer formats' writers give their range-key block and value-blocks index.
inline constexpr std::string_view kRangeKeyBlockName = "pebble.range_key";
inline constexpr std::string_view kValueBlocksIndexName = "pebble.value_index";

// Where the value-blocks index is and how wide the three fields of its entries are.
struct ValueBlocksIndexHandle {
  BlockHandle handle;
  uint8_t block_num_width = 0;
  uint8_t offset_width = 0;
  uint8_t length_width = 0;
};

struct MetaIndex {
  std::optional<BlockHandle> properties;
  std::optional<BlockHandle> range_del;
  std::optional<BlockHandle> range_key;
  std::optional<ValueBlocksIndexHandle> value_blocks_index;
};

// Decodes a metaindex block. Every value must be exactly a handle (the value-blocks index: a handle
// and three widths).
Result<MetaIndex> DecodeMetaIndex(BlockRef block);

inline constexpr uint32_t kTwoLevelIndex = 2;  // value of index_type

struct Properties {
  std::string comparator_name;
  std::string merge_operator_name;
  uint32_t index_type = 0;
  uint64_t global_seqno = 0;
  uint32_t external_sst_file_version = 0;

  uint64_t column_family_id = 0;
  uint64_t data_size = 0;
  uint64_t index_size = 0;
  uint64_t index_partitions = 0;
  uint64_t top_level_index_size = 0;
  uint64_t num_data_blocks = 0;
  uint64_t num_entries = 0;
  uint64_t num_deletions = 0;
  uint64_t num_merge_operands = 0;
  uint64_t num_range_deletions = 0;
  uint64_t raw_key_size = 0;
  uint64_t raw_value_size = 0;
  uint64_t filter_size = 0;
  uint64_t num_value_blocks = 0;
  uint64_t num_values_in_value_blocks = 0;
  uint64_t value_blocks_size = 0;
  bool prefix_filtering = false;
  bool whole_key_filtering = false;

  // Every other name, with its value as stored (the range writer's metadata lives here).
  std::map<std::string, std::string, std::less<>> user_properties;
};

Result<Properties> DecodeProperties(BlockRef block);

}  // namespace vexmor::sstable
