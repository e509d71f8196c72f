/*
 * Holds CRC-32C, the block checksums and the varint decoders to fixed expected values. The CRC
 * test also compares Extend with ExtendPortable, which sets two implementations against each other
 * only where Extend takes the hardware path. The varint cases put the longest accepted inputs next
 * to ones just past the limit.
 */
#include "platform/sstable/checksum.h"

#include <random>
#include <string>

#include <gtest/gtest.h>

#include "platform/sstable/coding.h"
#include "platform/sstable/crc32c.h"

namespace vexmor::sstable {
namespace {

TEST(Crc32cTest, KnownValuesAndBothPaths) {
  EXPECT_EQ(crc32c::Value("123456789", 9), 0xe3069283u);
  EXPECT_EQ(crc32c::Value(std::string(32, '\0').data(), 32), 0x8a9136aau);
  EXPECT_EQ(crc32c::Value(std::string(32, '\xff').data(), 32), 0x62a8ab43u);
  // The instruction path and the table path agree at every length and alignment.
  std::mt19937 rng(1);
  std::string data(300, '\0');
  for (auto& c : data) c = static_cast<char>(rng());
  for (size_t start = 0; start < 8; ++start) {
    // Steps of 7 reach every remainder modulo 8 (0, 7, 14 and 21 leave 0, 7, 6 and 5), so the tail
    // after the last whole word is tested at each length.
    for (size_t n = 0; n + start <= data.size(); n += 7) {
      ASSERT_EQ(crc32c::Extend(5, data.data() + start, n), crc32c::ExtendPortable(5, data.data() + start, n));
    }
  }
  EXPECT_EQ(crc32c::Extend(crc32c::Value("1234", 4), "56789", 5), 0xe3069283u);
  EXPECT_EQ(crc32c::Unmask(crc32c::Mask(0x12345678u)), 0x12345678u);
  // The round trip above would also pass if Mask and Unmask both returned their argument.
  EXPECT_NE(crc32c::Mask(0x12345678u), 0x12345678u);
}

TEST(ChecksumTest, BlockChecksumsByType) {
  EXPECT_EQ(BlockChecksum(ChecksumType::kCRC32c, "123456789", 9), crc32c::Mask(0xe3069283u));
  // Low 32 bits of XXH64("", seed 0) = 0xef46db3751d8e999.
  EXPECT_EQ(BlockChecksum(ChecksumType::kXXHash64, "", 0), 0x51d8e999u);
}

TEST(CodingTest, VarintLimits) {
  using namespace std::string_literals;
  struct Case {
    std::string in;
    size_t max_bytes;
    size_t used;  // 0: refused
    uint64_t value;
  };
  const std::vector<Case> cases = {
      {"\x00"s, 10, 1, 0},
      {"\x7f"s, 10, 1, 127},
      {"\x80\x01"s, 10, 2, 128},
      {"\x80"s, 10, 0, 0},  // cut off
      {"\xff\xff\xff\xff\xff\xff\xff\xff\xff\x01"s, 10, 10, ~uint64_t{0}},
      {"\xff\xff\xff\xff\xff\xff\xff\xff\xff\x02"s, 10, 0, 0},      // overflows 64 bits
      {"\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\x01"s, 10, 0, 0},  // 11 bytes
      {"\xff\xff\xff\xff\x0f"s, 5, 5, 0xffffffff},
      {"\xff\xff\xff\xff\xff\x01"s, 5, 0, 0},  // longer than 5 bytes
  };
  for (const auto& c : cases) {
    uint64_t v = 0;
    EXPECT_EQ(DecodeVarint(c.in.data(), c.in.data() + c.in.size(), c.max_bytes, &v), c.used) << c.in.size();
    if (c.used != 0) {
      EXPECT_EQ(v, c.value);
    }
  }
  uint32_t v32 = 0;
  const std::string big = "\xff\xff\xff\xff\x1f";  // 2^35 - 1 does not fit 32 bits
  // DecodeVarint itself accepts these five bytes; the UINT32_MAX check in DecodeVarint32 is what
  // refuses them.
  EXPECT_EQ(DecodeVarint32(big.data(), big.data() + big.size(), &v32), 0u);
}

}  // namespace
}  // namespace vexmor::sstable
