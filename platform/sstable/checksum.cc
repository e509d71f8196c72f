/*
 * Reduces either algorithm to 32 bits: CRC-32C in its masked form, XXH64 with seed 0 by its low
 * half.
 */
#include "platform/sstable/checksum.h"

#include <xxhash.h>

#include "platform/sstable/crc32c.h"

namespace vexmor::sstable {

uint32_t BlockChecksum(ChecksumType type, const char* data, size_t n) {
  switch (type) {
    case ChecksumType::kCRC32c: return crc32c::Mask(crc32c::Value(data, n));
    case ChecksumType::kXXHash64: return static_cast<uint32_t>(XXH64(data, n, 0));
  }
  return 0;
}

}  // namespace vexmor::sstable
