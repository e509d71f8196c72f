#pragma once
// Block compression as the trailer's type byte names it.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "platform/errors/errors.h"

namespace vexmor::sstable {

enum class CompressionType : uint8_t { kNone = 0, kSnappy = 1, kZstd = 7 };

// The largest block a table may decompress to. A compressed block declares its own uncompressed
// length; without this bound a forged length would make the reader allocate whatever it says.
// Range-file blocks are a few KiB; this leaves room for tables with very large values.
inline constexpr size_t kMaxUncompressedBlockSize = size_t{64} << 20;

struct BlockBuffer {
  std::unique_ptr<char[]> data;
  size_t size = 0;
};

// Decompresses the stored bytes of a block of a compressed type (kSnappy or kZstd; any other byte,
// kNone included, is refused as an unknown compression type).
Result<BlockBuffer> Decompress(uint8_t type, std::string_view stored);

// The stored form of a block compressed with type (kSnappy or kZstd), replacing out's contents.
// False when the compressor failed; the block is then to be stored uncompressed.
bool Compress(CompressionType type, std::string_view block, std::string& out);

}  // namespace vexmor::sstable
