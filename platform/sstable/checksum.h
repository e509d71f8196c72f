#pragma once
// Block checksums: the footer of a versioned table names the algorithm; LevelDB-layout tables always
// use CRC-32C.

#include <cstddef>
#include <cstdint>

namespace vexmor::sstable {

enum class ChecksumType : uint8_t { kCRC32c = 1, kXXHash64 = 3 };

// The uint32 stored in a block trailer for the block's stored bytes followed by its compression type
// byte (data[0, n) must hold both).
uint32_t BlockChecksum(ChecksumType type, const char* data, size_t n);

}  // namespace vexmor::sstable
