/*
 * Decodes entry headers and checks a block before it is handed out. Parse works from the end
 * inwards: the last 4 bytes give the restart count, which locates the restart array, which in turn
 * bounds the entries. Only the first entry is checked there, so code walking the later ones must
 * test each DecodeEntry result for null.
 */
#include "platform/sstable/block.h"

#include "platform/sstable/coding.h"
#include "platform/sstable/errors.h"
#include "platform/sstable/internal_key.h"

namespace vexmor::sstable {

const char* DecodeEntry(const char* p, const char* limit, uint32_t* shared, uint32_t* unshared,
                        uint32_t* value_length) {
  // Each length takes at least one byte, so this also keeps the three reads below in bounds.
  if (limit - p < 3) return nullptr;
  const auto* u = reinterpret_cast<const uint8_t*>(p);
  // A varint byte below 0x80 is its last, so here all three lengths are single bytes.
  if ((u[0] | u[1] | u[2]) < 0x80) {
    *shared = u[0];
    *unshared = u[1];
    *value_length = u[2];
    p += 3;
  } else {
    size_t n;
    if ((n = DecodeVarint32(p, limit, shared)) == 0) return nullptr;
    p += n;
    if ((n = DecodeVarint32(p, limit, unshared)) == 0) return nullptr;
    p += n;
    if ((n = DecodeVarint32(p, limit, value_length)) == 0) return nullptr;
    p += n;
  }
  // Summed in 64 bits: lengths 0xFFFFFFFF and 2 would wrap to 1 in 32 bits and pass.
  if (static_cast<uint64_t>(*unshared) + *value_length > static_cast<uint64_t>(limit - p)) return nullptr;
  return p;
}

Result<BlockRef> Block::Parse(BlockBuffer buffer, Keys keys) {
  const size_t size = buffer.size;
  if (size < 4) return Fail(Corruptf("block of {} bytes is too short for its restart count", size));
  if (size > UINT32_MAX) return Fail(Corruptf("block of {} bytes is too large", size));
  const char* data = buffer.data.get();
  const uint32_t num_restarts = DecodeFixed32(data + size - 4);
  if (num_restarts == 0) return Fail(Corruptf("block has no restart points"));
  if (num_restarts > (size - 4) / 4) {
    return Fail(Corruptf("block of {} bytes cannot hold {} restart points", size, num_restarts));
  }
  const auto restarts_offset = static_cast<uint32_t>(size - 4 - 4 * size_t{num_restarts});
  // Offset 0 means no entries, as in an 8-byte block with one restart: 8 - 4 - 4 = 0.
  if (restarts_offset > 0) {
    uint32_t shared, unshared, value_length;
    if (DecodeEntry(data, data + restarts_offset, &shared, &unshared, &value_length) == nullptr) {
      return Fail(Corruptf("corrupt block: bad first entry"));
    }
    // No earlier key exists to share bytes with.
    if (shared != 0) return Fail(Corruptf("corrupt block: first entry shares {} key bytes", shared));
    if (keys == Keys::kInternal && unshared < kTrailerSize) {
      return Fail(Corruptf("corrupt block: first key of {} bytes is not an internal key", unshared));
    }
  }
  std::shared_ptr<Block> block(new Block(std::move(buffer), keys));
  block->restarts_offset_ = restarts_offset;
  block->num_restarts_ = num_restarts;
  return block;
}

std::shared_ptr<const Block> Block::Raw(BlockBuffer buffer) {
  return std::shared_ptr<Block>(new Block(std::move(buffer), Keys::kRaw));
}

}  // namespace vexmor::sstable
