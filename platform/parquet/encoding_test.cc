/*
 * Checks the encodings and codecs by round trips and by hand-written bytes that have to be
 * refused. An Error tests true when something failed, so success is asserted with ASSERT_FALSE
 * there, while a Result tests true on success. The tables label their cases, and the label is
 * printed when one fails.
 */
#include "platform/parquet/encoding.h"

#include <gtest/gtest.h>

namespace vexmor::parquet {
namespace {

TEST(HybridTest, RoundTripsRunsLiteralsAndMixes) {
  struct Case {
    const char* why;
    std::vector<uint32_t> values;
    uint32_t max;
  };
  std::vector<uint32_t> mixed;
  // The 30 ones become a repeated run. The 70 values after them cycle through 0, 1, 2 and fill
  // nine bit-packed groups, two padding values included.
  for (int i = 0; i < 100; ++i) mixed.push_back(i < 30 ? 1 : static_cast<uint32_t>(i % 3));
  std::vector<uint32_t> wide;
  // The last value is 49 * 86000000 = 4214000000, which needs the 32nd bit and still fits.
  for (uint32_t i = 0; i < 50; ++i) wide.push_back(i * 86000000u);
  const Case cases[] = {
      {"one long run", std::vector<uint32_t>(1000, 2), 3},
      {"short literal, padded group", {1, 0, 1}, 1},
      {"run after literals on a group boundary", mixed, 2},
      {"values of 32 bits", wide, UINT32_MAX},
      {"nothing", {}, 1},
  };
  for (const auto& c : cases) {
    std::string encoded;
    EncodeHybrid(c.values, BitWidth(c.max), &encoded);
    std::vector<uint32_t> decoded;
    ASSERT_FALSE(DecodeHybrid(encoded, BitWidth(c.max), c.values.size(), c.max, &decoded)) << c.why;
    EXPECT_EQ(decoded, c.values) << c.why;
  }
}

TEST(HybridTest, HostileRunsAreRefused) {
  struct Case {
    const char* why;
    std::string data;
    size_t count;
  };
  // Header 0x04 is a run of two, 0x03 is one bit-packed group and 0x00 is a run of none. The six
  // 0xff bytes keep the continuation bit set past the five bytes a header may take.
  const Case cases[] = {
      {"data ends before the count", std::string("\x04\x01", 2), 5},
      {"run value above the maximum level", std::string("\x04\x03", 2), 2},
      {"endless run header", std::string("\xff\xff\xff\xff\xff\xff", 6), 1},
      {"bit-packed run without bytes", std::string("\x03", 1), 8},
      {"empty run", std::string("\x00\x01", 2), 1},
  };
  for (const auto& c : cases) {
    std::vector<uint32_t> out;
    Error err = DecodeHybrid(c.data, 1, c.count, 1, &out);
    ASSERT_TRUE(err) << c.why;
    EXPECT_TRUE(errors::Is(err, ErrCorrupt)) << c.why;
  }
  // A run claiming billions of repeats yields only the count asked for.
  std::vector<uint32_t> out;
  // The five header bytes give 0xFFFFFFFE, whose low bit marks a repeated run, of 2147483647
  // values.
  ASSERT_FALSE(DecodeHybrid(std::string("\xfe\xff\xff\xff\x0f\x01", 6), 1, 3, 1, &out));
  EXPECT_EQ(out.size(), 3u);
}

TEST(PlainTest, RefusesValuesLongerThanThePage) {
  std::vector<Value> out;
  size_t used = 0;
  EXPECT_TRUE(errors::Is(DecodePlain(PhysicalType::kInt64, 0, "1234567", 1, &out, &used), ErrCorrupt));
  // Four bytes pass the check on count; then the length 0x7fffffff exceeds the zero bytes left.
  EXPECT_TRUE(errors::Is(DecodePlain(PhysicalType::kByteArray, 0, std::string("\xff\xff\xff\x7f", 4), 1, &out, &used),
                         ErrCorrupt));
  // A count far above what the bytes can hold fails before anything is reserved.
  EXPECT_TRUE(errors::Is(DecodePlain(PhysicalType::kByteArray, 0, "abcd", size_t{1} << 40, &out, &used), ErrCorrupt));
}

TEST(CompressionTest, CodecsRoundTripAndOthersAreRefusedByName) {
  std::string data;
  for (int i = 0; i < 5000; ++i) data += "checkpoint row " + std::to_string(i % 17);
  for (Codec codec : {Codec::kUncompressed, Codec::kSnappy, Codec::kGzip, Codec::kZstd}) {
    auto packed = Compress(codec, data);
    ASSERT_TRUE(packed) << CodecName(codec);
    auto unpacked = Decompress(codec, *packed, data.size());
    ASSERT_TRUE(unpacked) << CodecName(codec);
    EXPECT_EQ(*unpacked, data);
    // A page claiming another size is refused, without inflating past it.
    EXPECT_FALSE(Decompress(codec, *packed, data.size() - 1)) << CodecName(codec);
    // Half of the packed bytes with the true size has to fail too, so a cut page is not taken for
    // a short one.
    EXPECT_FALSE(Decompress(codec, packed->substr(0, packed->size() / 2), data.size())) << CodecName(codec);
  }
  // 42 has no name in the enum and still has to end in the same kind of error as the named codecs.
  for (auto [codec, text] : {std::pair{Codec::kLzo, "unsupported compression codec LZO"},
                             std::pair{Codec::kBrotli, "unsupported compression codec BROTLI"},
                             std::pair{static_cast<Codec>(42), "unsupported compression codec UNKNOWN(42)"}}) {
    auto r = Decompress(codec, "x", 1);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), text);
    EXPECT_TRUE(errors::Is(r.error(), ErrUnsupported));
  }
}

}  // namespace
}  // namespace vexmor::parquet
