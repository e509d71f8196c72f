/*
 * Converts between a table's footer bytes and a Footer. ReadFooter reads the file's tail once,
 * takes the format from the magic number and, where the layout has one, the version, then has
 * DecodeHandles decode both block handles and bound them by the file size. EncodeFooter writes the
 * same layouts, so a change to a field's place or to the format numbering has to be made on both
 * sides.
 */
#include "platform/sstable/format.h"

#include <array>

#include "platform/sstable/coding.h"
#include "platform/sstable/errors.h"

namespace vexmor::sstable {
namespace {

// Offsets within the 53-byte versioned footer.
constexpr size_t kChecksumTypeAt = 0;
constexpr size_t kHandlesAt = 1;
constexpr size_t kVersionAt = 41;

// Extended versions 1 to 3 become formats 3 to 5, so version 2 gives format 4; EncodeFooter takes
// the 2 off again.
Result<int> FormatOf(uint64_t magic, uint32_t version) {
  if (magic == kBlockBasedMagic) {
    if (version == 2) return 2;
    return Fail(Corruptf("unsupported format version {}", version));
  }
  if (magic == kExtendedMagic) {
    if (version >= 1 && version <= 3) return static_cast<int>(version) + 2;
    return Fail(Corruptf("unsupported format version {}", version));
  }
  return Fail(Corruptf("invalid table (bad magic number {:#x})", magic));
}

Error DecodeHandles(std::string_view in, uint64_t file_size, Footer& footer) {
  size_t n = DecodeBlockHandle(in, &footer.metaindex);
  if (n == 0) return Corruptf("invalid table (bad metaindex block handle)");
  if (DecodeBlockHandle(in.substr(n), &footer.index) == 0) {
    return Corruptf("invalid table (bad index block handle)");
  }
  for (const auto* h : {&footer.metaindex, &footer.index}) {
    // Subtracting avoids the wrap that offset + length could have. In a file of 100 bytes, offset
    // 90 and length 2^64 - 1 would add up to 89 and pass, while the length is plainly above 100 -
    // 90 = 10. The first test keeps the subtraction from going below zero.
    if (h->offset > file_size || h->length > file_size - h->offset) {
      return Corruptf("invalid table (block handle {}/{} ends beyond the file size {})", h->offset, h->length,
                      file_size);
    }
  }
  return {};
}

}  // namespace

size_t DecodeBlockHandle(std::string_view in, BlockHandle* handle) {
  size_t n = DecodeVarint64(in, &handle->offset);
  if (n == 0) return 0;
  size_t m = DecodeVarint64(in.substr(n), &handle->length);
  if (m == 0) return 0;
  return n + m;
}

void EncodeBlockHandle(std::string& dst, BlockHandle handle) {
  PutVarint64(dst, handle.offset);
  PutVarint64(dst, handle.length);
}

Result<Footer> ReadFooter(ReadableFile& file, uint64_t file_size) {
  if (file_size < kLevelDBFooterSize) {
    return Fail(Corruptf("invalid table (file size {} is too small)", file_size));
  }
  std::array<char, kVersionedFooterSize> buf{};
  // A file of 48 to 52 bytes can still hold a format 1 footer, so it is read whole instead of
  // failing on a 53-byte read.
  const size_t got = file_size < kVersionedFooterSize ? static_cast<size_t>(file_size) : buf.size();
  if (Error err = file.ReadAt(file_size - got, std::span<char>(buf.data(), got))) return Fail(err);
  std::string_view read(buf.data(), got);

  Footer footer;
  const uint64_t magic = DecodeFixed64(read.data() + got - 8);
  if (magic == kLevelDBMagic) {
    footer.format = 1;
    footer.checksum = ChecksumType::kCRC32c;
    std::string_view f = read.substr(got - kLevelDBFooterSize);
    if (Error err = DecodeHandles(f.substr(0, kLevelDBFooterSize - 8), file_size, footer)) return Fail(err);
    return footer;
  }
  if (magic != kBlockBasedMagic && magic != kExtendedMagic) {
    return Fail(Corruptf("invalid table (bad magic number {:#x})", magic));
  }
  // The fixed offsets used below count from the footer's first byte, and read starts there only
  // when all 53 bytes were read.
  if (got < kVersionedFooterSize) return Fail(Corruptf("footer too short: {} bytes", got));
  auto format = FormatOf(magic, DecodeFixed32(read.data() + kVersionAt));
  if (!format) return Fail(format.error());
  footer.format = *format;
  const auto checksum = static_cast<uint8_t>(read[kChecksumTypeAt]);
  if (checksum != static_cast<uint8_t>(ChecksumType::kCRC32c) &&
      checksum != static_cast<uint8_t>(ChecksumType::kXXHash64)) {
    return Fail(Corruptf("unsupported checksum type {}", checksum));
  }
  footer.checksum = static_cast<ChecksumType>(checksum);
  if (Error err = DecodeHandles(read.substr(kHandlesAt, kVersionAt - kHandlesAt), file_size, footer)) {
    return Fail(err);
  }
  return footer;
}

std::string EncodeFooter(const Footer& footer) {
  std::string out;
  std::string handles;
  EncodeBlockHandle(handles, footer.metaindex);
  EncodeBlockHandle(handles, footer.index);
  if (footer.format == 1) {
    // Two handles take at most 2 x 20 = 40 bytes, so the resize only adds zero padding; with the
    // magic number that makes 48 bytes.
    handles.resize(kLevelDBFooterSize - 8, '\0');
    out = handles;
    PutFixed64(out, kLevelDBMagic);
    return out;
  }
  out.push_back(static_cast<char>(footer.checksum));
  handles.resize(kVersionAt - kHandlesAt, '\0');
  out += handles;
  PutFixed32(out, footer.format == 2 ? 2u : static_cast<uint32_t>(footer.format - 2));
  PutFixed64(out, footer.format == 2 ? kBlockBasedMagic : kExtendedMagic);
  return out;
}

}  // namespace vexmor::sstable
