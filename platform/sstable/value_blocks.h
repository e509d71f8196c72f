#pragma once
// Values stored out of line in value blocks (format 5): a data entry holds a value handle that names
// a value block through the value-blocks index, and an offset and a length within it.

#include <cstdint>
#include <string_view>

#include "platform/errors/errors.h"
#include "platform/sstable/block.h"
#include "platform/sstable/format.h"

namespace vexmor::sstable {

class Reader;

// A set record's value in format 5 starts with one prefix byte; 10xxxxxx marks a value handle.
inline bool IsValueHandlePrefix(uint8_t prefix) { return (prefix & 0xc0) == 0x80; }

struct ValueHandle {
  uint32_t length = 0;
  uint32_t block_num = 0;
  uint32_t offset = 0;
};

// Decodes the handle that follows the prefix byte.
Result<ValueHandle> DecodeValueHandle(std::string_view in);

// Fetches values for one iterator; it keeps the index and the last value block it read.
class ValueFetcher {
 public:
  explicit ValueFetcher(Reader& reader) : reader_(reader) {}

  // The value the handle names; valid until the next Fetch or until the fetcher is destroyed.
  Result<std::string_view> Fetch(std::string_view handle_bytes);
  // Drops the blocks held.
  void Release() {
    index_.reset();
    value_block_.reset();
  }

 private:
  Result<BlockHandle> LookUpBlock(uint32_t block_num);

  Reader& reader_;
  BlockRef index_;                  // the value-blocks index, once read
  BlockRef value_block_;            // the value block of the last fetched value
  BlockHandle value_block_handle_;  // where it lies, when value_block_ is set
};

}  // namespace vexmor::sstable
