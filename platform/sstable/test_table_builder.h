#pragma once
// Builds tables of every format for tests, including what the production writer never writes
// (formats 1 and 3-5, value blocks, global sequence numbers, odd compression bytes).

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/sstable/checksum.h"
#include "platform/sstable/format.h"
#include "platform/sstable/internal_key.h"

namespace vexmor::sstable::testutil {

// An internal key: user_key, then the trailer seq * 256 + kind.
std::string IKey(std::string_view user_key, uint64_t seq = 0, KeyKind kind = KeyKind::kSet);

struct TableOptions {
  int format = 2;
  ChecksumType checksum = ChecksumType::kCRC32c;
  uint8_t compression = 0;  // the type byte of every data, index and value block; 0, 1 and 7 compress
  size_t block_size = 4096;
  int restart_interval = 16;
  bool two_level = false;
  size_t index_entries_per_partition = 4;  // two-level tables
  bool write_properties = true;
  std::string comparator = "leveldb.BytewiseComparator";
  std::string merge_operator = "pebble.concatenate";
  uint64_t global_seqno = 0;
  // Format 5: values at least this long go to value blocks (0 keeps every value in place).
  size_t value_block_threshold = 0;
  std::map<std::string, std::string> extra_properties;  // raw values, override the defaults
};

struct Table {
  std::string bytes;
  std::vector<BlockHandle> data_blocks;
  BlockHandle index;
  BlockHandle metaindex;
  BlockHandle properties;          // zero when not written
  BlockHandle value_blocks_index;  // zero when not written
};

// Recomputes the checksum of the block at h after a test edited its bytes in place.
void Reseal(std::string& bytes, BlockHandle h, ChecksumType checksum);

// records: internal keys in increasing order, with their values (before any format-5 prefix).
Table BuildTable(const std::vector<std::pair<std::string, std::string>>& records, const TableOptions& options);

// n records "key%06d" -> "value%d" with set kind and sequence number 0.
std::vector<std::pair<std::string, std::string>> NumberedRecords(int n);

}  // namespace vexmor::sstable::testutil
