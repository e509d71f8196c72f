#include "platform/sstable/compression.h"

#include <snappy.h>
#include <zstd.h>

#include "platform/sstable/coding.h"
#include "platform/sstable/errors.h"

namespace vexmor::sstable {
namespace {

// Snappy's densest element is a 3-byte copy of 64 bytes, so no valid block expands by more than this;
// a length beyond it is forged and refused before anything is allocated.
constexpr size_t kSnappyMaxExpansion = 22;

Result<BlockBuffer> Allocate(size_t size) {
  if (size > kMaxUncompressedBlockSize) {
    return Fail(
        Corruptf("decompressed block length {} exceeds the limit of {} bytes", size, kMaxUncompressedBlockSize));
  }
  return BlockBuffer{std::make_unique_for_overwrite<char[]>(size == 0 ? 1 : size), size};
}

Result<BlockBuffer> DecompressSnappy(std::string_view in) {
  size_t size = 0;
  if (!snappy::GetUncompressedLength(in.data(), in.size(), &size)) {
    return Fail(Corruptf("corrupt snappy block: bad length prefix"));
  }
  if (size > in.size() * kSnappyMaxExpansion) {
    return Fail(Corruptf("corrupt snappy block: length {} too large for {} stored bytes", size, in.size()));
  }
  auto out = Allocate(size);
  if (!out) return out;
  if (!snappy::RawUncompress(in.data(), in.size(), out->data.get())) {
    return Fail(Corruptf("corrupt snappy block: payload does not decompress"));
  }
  return out;
}

Result<BlockBuffer> DecompressZstd(std::string_view in) {
  uint64_t size = 0;
  size_t n = DecodeVarint(in.data(), in.data() + in.size(), 5, &size);
  if (n == 0) return Fail(Corruptf("corrupt zstd block: bad length prefix"));
  std::string_view frame = in.substr(n);
  // A frame that states its content size must agree with the prefix; checking it first refuses most
  // forged prefixes without allocating.
  unsigned long long declared = ZSTD_getFrameContentSize(frame.data(), frame.size());
  if (declared == ZSTD_CONTENTSIZE_ERROR) return Fail(Corruptf("corrupt zstd block: bad frame header"));
  if (declared != ZSTD_CONTENTSIZE_UNKNOWN && declared != size) {
    return Fail(Corruptf("corrupt zstd block: frame holds {} bytes, prefix says {}", declared, size));
  }
  auto out = Allocate(size);
  if (!out) return out;
  // A decompression context is costly to make; each thread keeps one.
  thread_local std::unique_ptr<ZSTD_DCtx, size_t (*)(ZSTD_DCtx*)> ctx(ZSTD_createDCtx(), ZSTD_freeDCtx);
  if (ctx == nullptr) return Fail(errors::New("zstd: cannot create a decompression context"));
  size_t got = ZSTD_decompressDCtx(ctx.get(), out->data.get(), size, frame.data(), frame.size());
  if (ZSTD_isError(got) || got != size) {
    return Fail(Corruptf("corrupt zstd block: payload does not decompress"));
  }
  return out;
}

}  // namespace

Result<BlockBuffer> Decompress(uint8_t type, std::string_view stored) {
  switch (type) {
    case static_cast<uint8_t>(CompressionType::kSnappy): return DecompressSnappy(stored);
    case static_cast<uint8_t>(CompressionType::kZstd): return DecompressZstd(stored);
    default: return Fail(Corruptf("unknown block compression type {}", type));
  }
}

bool Compress(CompressionType type, std::string_view block, std::string& out) {
  out.clear();
  if (type == CompressionType::kSnappy) {
    out.resize(snappy::MaxCompressedLength(block.size()));
    size_t n = 0;
    snappy::RawCompress(block.data(), block.size(), out.data(), &n);
    out.resize(n);
    return true;
  }
  // Zstandard frames follow the uncompressed length, which the frame alone need not carry.
  PutVarint64(out, block.size());
  const size_t prefix = out.size();
  out.resize(prefix + ZSTD_compressBound(block.size()));
  const size_t n = ZSTD_compress(out.data() + prefix, out.size() - prefix, block.data(), block.size(), 3);
  if (ZSTD_isError(n)) return false;
  out.resize(prefix + n);
  return true;
}

}  // namespace vexmor::sstable
