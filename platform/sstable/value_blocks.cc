/*
 * Turns a value handle into the bytes it names. Fetch decodes the handle, LookUpBlock translates
 * its block number into a file position through the value-blocks index, and the result is a view
 * into the value block, not a copy. The index and the last value block stay held between calls, so
 * runs of neighbouring values need one read. Handles or index entries that don't fit the table end
 * in an error.
 */
#include "platform/sstable/value_blocks.h"

#include "platform/sstable/coding.h"
#include "platform/sstable/errors.h"
#include "platform/sstable/reader.h"

namespace vexmor::sstable {
namespace {

// Little-endian: bytes 2c 01 give 300. The cast to uint8_t stops bytes from 0x80 up from being
// sign-extended.
uint64_t DecodeUint(const char* p, uint8_t width) {
  uint64_t v = 0;
  for (uint8_t i = 0; i < width; ++i) v |= uint64_t{static_cast<uint8_t>(p[i])} << (8 * i);
  return v;
}

}  // namespace

Result<ValueHandle> DecodeValueHandle(std::string_view in) {
  ValueHandle h;
  const char* p = in.data();
  const char* limit = p + in.size();
  // The array order is the stored order. Bytes ac 02 01 0a decode to length 300, block 1, offset
  // 10.
  for (uint32_t* field : {&h.length, &h.block_num, &h.offset}) {
    size_t n = DecodeVarint32(p, limit, field);
    if (n == 0) return Fail(Corruptf("corrupt value handle"));
    p += n;
  }
  return h;
}

Result<BlockHandle> ValueFetcher::LookUpBlock(uint32_t block_num) {
  const auto& index = reader_.GetMetaIndex().value_blocks_index;
  if (!index) return Fail(Corruptf("value handle in a table without a value-blocks index"));
  if (index_ == nullptr) {
    auto block = reader_.ReadBlock(index->handle, Reader::BlockKind::kValue);
    if (!block) return Fail(block.error());
    index_ = std::move(*block);
  }
  const size_t entry = size_t{index->block_num_width} + index->offset_width + index->length_width;
  const std::string_view contents = index_->Contents();
  // With widths 1, 4 and 2 an entry takes 7 bytes, so 21 bytes hold blocks 0 to 2 and number 3 is
  // refused.
  if (block_num >= contents.size() / entry) {
    return Fail(Corruptf("value block number {} is beyond the value-blocks index", block_num));
  }
  const char* p = contents.data() + block_num * entry;
  const uint64_t found = DecodeUint(p, index->block_num_width);
  if (found != block_num) {
    return Fail(Corruptf("value-blocks index entry {} carries block number {}", block_num, found));
  }
  p += index->block_num_width;
  BlockHandle h;
  h.offset = DecodeUint(p, index->offset_width);
  h.length = DecodeUint(p + index->offset_width, index->length_width);
  return h;
}

Result<std::string_view> ValueFetcher::Fetch(std::string_view handle_bytes) {
  auto vh = DecodeValueHandle(handle_bytes);
  if (!vh) return Fail(vh.error());
  auto bh = LookUpBlock(vh->block_num);
  if (!bh) return Fail(bh.error());
  // Neighbouring records usually share a value block; without a cache it would be read again.
  if (value_block_ == nullptr || value_block_handle_.offset != bh->offset || value_block_handle_.length != bh->length) {
    // Dropped before the read, so a failed read leaves no block that could be paired with the
    // wrong handle.
    value_block_.reset();
    auto block = reader_.ReadBlock(*bh, Reader::BlockKind::kValue);
    if (!block) return Fail(block.error());
    value_block_ = std::move(*block);
    value_block_handle_ = *bh;
  }
  const std::string_view contents = value_block_->Contents();
  // Testing the offset first keeps the subtraction from wrapping.
  if (vh->offset > contents.size() || vh->length > contents.size() - vh->offset) {
    return Fail(Corruptf("value {}/{} lies beyond value block {} of {} bytes", vh->offset, vh->length, vh->block_num,
                         contents.size()));
  }
  return contents.substr(vh->offset, vh->length);
}

}  // namespace vexmor::sstable
