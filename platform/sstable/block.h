#pragma once
// One decoded block: entries with prefix-compressed keys, then the restart array and its count.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

#include "platform/errors/errors.h"
#include "platform/sstable/compression.h"

namespace vexmor::sstable {

class Block {
 public:
  // Data and index blocks hold internal keys, metaindex and properties blocks plain keys; value
  // blocks are raw bytes, not entries.
  enum class Keys { kInternal, kPlain, kRaw };

  // Checks the restart array and the first entry and takes ownership of the buffer.
  static Result<std::shared_ptr<const Block>> Parse(BlockBuffer buffer, Keys keys);
  // A block whose bytes are not entries (a value block): only its contents are read.
  static std::shared_ptr<const Block> Raw(BlockBuffer buffer);

  Block(const Block&) = delete;
  Block& operator=(const Block&) = delete;

  std::string_view Contents() const { return {buffer_.data.get(), buffer_.size}; }
  // Bytes this block holds in memory, what the block cache charges for it.
  size_t Charge() const { return buffer_.size + sizeof(Block); }
  // Entries occupy [0, RestartsOffset()); restart i's offset is at RestartsOffset() + 4 i.
  uint32_t RestartsOffset() const { return restarts_offset_; }
  uint32_t NumRestarts() const { return num_restarts_; }
  Keys KeysKind() const { return keys_; }

 private:
  Block(BlockBuffer buffer, Keys keys) : buffer_(std::move(buffer)), keys_(keys) {}

  BlockBuffer buffer_;
  const Keys keys_;
  // Both 0 for a raw block; otherwise num_restarts_ >= 1 and the restart array fits in the buffer.
  uint32_t restarts_offset_ = 0;
  uint32_t num_restarts_ = 0;
};

using BlockRef = std::shared_ptr<const Block>;

// Decodes the three lengths of the entry at p, none beyond limit. Returns the start of the key delta,
// or null when the header is cut off or the key delta and value do not fit before limit.
const char* DecodeEntry(const char* p, const char* limit, uint32_t* shared, uint32_t* unshared, uint32_t* value_length);

}  // namespace vexmor::sstable
