#pragma once
// The fixed parts of the table layout: block handles, block trailers and the footer that selects one
// of the five table formats.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/errors/errors.h"
#include "platform/sstable/checksum.h"
#include "platform/sstable/file.h"

namespace vexmor::sstable {

// Magic numbers, read as a little-endian uint64 from the last 8 bytes of the file.
inline constexpr uint64_t kLevelDBMagic = 0xdb4775248b80fb57ull;     // format 1
inline constexpr uint64_t kBlockBasedMagic = 0x88e241b785f4cff7ull;  // format 2 (version 2)
inline constexpr uint64_t kExtendedMagic = 0xb3aa9ff0b3aa9ff0ull;    // formats 3-5 (versions 1-3)

inline constexpr size_t kLevelDBFooterSize = 48;
inline constexpr size_t kVersionedFooterSize = 53;
inline constexpr size_t kBlockTrailerSize = 5;  // compression type byte + uint32 checksum
inline constexpr size_t kMaxHandleSize = 20;    // two 10-byte varints

struct BlockHandle {
  uint64_t offset = 0;
  uint64_t length = 0;  // stored bytes, trailer excluded
};

// Decodes a handle at the start of in. Returns the bytes used, 0 when it does not decode.
size_t DecodeBlockHandle(std::string_view in, BlockHandle* handle);
void EncodeBlockHandle(std::string& dst, BlockHandle handle);

struct Footer {
  int format = 0;  // 1 to 5
  ChecksumType checksum = ChecksumType::kCRC32c;
  BlockHandle metaindex;
  BlockHandle index;
};

// Reads the footer of a file of file_size bytes and checks that both handles end within the file.
// Damaged or unsupported footers are corruption errors; read errors are returned unchanged.
Result<Footer> ReadFooter(ReadableFile& file, uint64_t file_size);

// The footer's bytes for a table of the given format (48 bytes for format 1, 53 for the others).
std::string EncodeFooter(const Footer& footer);

}  // namespace vexmor::sstable
