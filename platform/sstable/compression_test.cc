/*
 * Feeds Decompress good and damaged blocks and checks either the restored bytes or the error. The
 * inputs come straight from the snappy and zstd libraries, not from Compress. A zstd input is put
 * together from a frame and a separate length prefix, so that a case can make the two disagree.
 */
#include "platform/sstable/compression.h"

#include <snappy.h>
#include <zstd.h>

#include <gtest/gtest.h>

#include "platform/sstable/coding.h"
#include "platform/sstable/errors.h"

namespace vexmor::sstable {
namespace {

// Without the content size flag the frame does not state its length, so Decompress cannot compare
// it with the prefix and finds a wrong prefix only later.
std::string ZstdFrame(const std::string& in, bool with_size) {
  ZSTD_CCtx* ctx = ZSTD_createCCtx();
  ZSTD_CCtx_setParameter(ctx, ZSTD_c_contentSizeFlag, with_size ? 1 : 0);
  std::string out(ZSTD_compressBound(in.size()), '\0');
  out.resize(ZSTD_compress2(ctx, out.data(), out.size(), in.data(), in.size()));
  ZSTD_freeCCtx(ctx);
  return out;
}

std::string WithPrefix(uint64_t length, const std::string& frame) {
  std::string s;
  PutVarint64(s, length);
  return s + frame;
}

TEST(CompressionTest, RoundTripsAndRefusesForgedLengths) {
  const std::string block(5000, 'x');
  std::string snappy_block;
  snappy::Compress(block.data(), block.size(), &snappy_block);
  std::string forged_snappy = snappy_block;
  // The true length 5000 is the two-byte varint 0x88 0x27, so replacing two bytes changes the
  // length and leaves the payload intact.
  forged_snappy.replace(0, 2, "\xff\xff\xff\xff\x0f");  // claims 4 GiB from a few dozen bytes

  struct Case {
    std::string name;
    uint8_t type;
    std::string stored;
    std::string error;  // empty: decompresses to block
  };
  // Wrong lengths go with a frame that omits its size when a later check is meant to catch them: 1
  // << 32 is stopped by the limit in Allocate, while 6000 is allocated and refused because only
  // 5000 bytes come out.
  const std::vector<Case> cases = {
      {"snappy", 1, snappy_block, ""},
      {"zstd with content size", 7, WithPrefix(block.size(), ZstdFrame(block, true)), ""},
      {"zstd without content size", 7, WithPrefix(block.size(), ZstdFrame(block, false)), ""},
      {"snappy forged length", 1, forged_snappy, "too large for"},
      {"snappy bad prefix", 1, "\xff\xff", "bad length prefix"},
      {"snappy damaged payload", 1, snappy_block.substr(0, snappy_block.size() - 3), "does not decompress"},
      {"zstd prefix disagrees with frame", 7, WithPrefix(4999, ZstdFrame(block, true)), "frame holds 5000 bytes"},
      {"zstd forged length", 7, WithPrefix(uint64_t{1} << 32, ZstdFrame(block, false)), "exceeds the limit"},
      {"zstd beyond the limit", 7, WithPrefix(kMaxUncompressedBlockSize + 1, ZstdFrame(block, false)),
       "exceeds the limit"},
      {"zstd short payload", 7, WithPrefix(6000, ZstdFrame(block, false)), "does not decompress"},
      {"zstd bad prefix", 7, "\x80", "bad length prefix"},
      {"none is not a compressed type", 0, block, "unknown block compression type 0"},
      {"lz4", 4, block, "unknown block compression type 4"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = Decompress(c.type, c.stored);
    if (c.error.empty()) {
      ASSERT_TRUE(out) << out.error().Message();
      EXPECT_EQ(std::string(out->data.get(), out->size), block);
    } else {
      ASSERT_FALSE(out);
      EXPECT_TRUE(errors::Is(out.error(), ErrCorruption));
      EXPECT_NE(out.error().Message().find(c.error), std::string::npos) << out.error().Message();
    }
  }
}

}  // namespace
}  // namespace vexmor::sstable
