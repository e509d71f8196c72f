/*
 * Pins the record value encoding from both sides: bytes that must decode, bytes that must be
 * refused with an exact message, and a marshalled value that must come back equal. Accepted input
 * runs through both UnmarshalValue overloads, refused input through the one returning a Result.
 */
#include <string>

#include <gtest/gtest.h>

#include "pkg/graveler/committed/committed.h"

namespace vexmor::graveler::committed {
namespace {

using namespace std::string_literals;

TEST(UnmarshalValueTest, Decodes) {
  const std::string id32(32, 'i');
  struct Case {
    std::string name;
    std::string encoded;
    std::string identity;
    std::string data;
  };
  // Length bytes are zigzag, so they hold twice the length: 0x40 is 32, 0x04 is 2 and 0x02 is 1.
  // The s suffix keeps the zero bytes of the first case, which a plain literal would lose at the
  // first of them.
  const Case cases[] = {
      {"empty fields", "\x00\x00"s, "", ""},
      {"identity and data", "\x40"s + id32 + "\x04xy", id32, "xy"},
      {"trailing bytes ignored", "\x40"s + id32 + "\x04xy" + "tail", id32, "xy"},
      {"empty input", "", "", ""},
      {"length cut short reads as 0", "\x80", "", ""},
      {"data length of ten 0xff is cut short", "\x02z" + std::string(10, '\xff'), "z", ""},
  };
  // Decoding into one reused value, as a walk does, gives each case exactly, whatever came before.
  graveler::Value reused{std::string(100, 'p'), std::string(100, 'q')};
  for (const auto& c : cases) {
    auto v = UnmarshalValue(c.encoded);
    ASSERT_TRUE(v.has_value()) << c.name << ": " << v.error().Message();
    EXPECT_EQ(v->Identity, c.identity) << c.name;
    EXPECT_EQ(v->Data, c.data) << c.name;
    // An Error converts to true when it holds a failure, so ASSERT_FALSE here demands success.
    ASSERT_FALSE(UnmarshalValue(c.encoded, reused)) << c.name;
    EXPECT_EQ(reused.Identity, c.identity) << c.name;
    EXPECT_EQ(reused.Data, c.data) << c.name;
  }
}

TEST(UnmarshalValueTest, RefusesBadBytes) {
  struct Case {
    std::string encoded;
    std::string message;
  };
  // 0x03 is odd and decodes to -2, while 0x08 asks for 4 bytes where 3 follow. Its literal is
  // split because the hex escape would otherwise swallow "abc". Eleven 0xff bytes overflow, where
  // ten count as cut short.
  const Case cases[] = {
      {"\x03", "identity field: impossible negative length -2: bad bytes format for graveler.Value"},
      {"\x08"
       "abc",
       "identity field: not enough bytes to read 4 bytes: bad bytes format for graveler.Value"},
      {"\x02z" + std::string(11, '\xff'), "data field: read length: bad bytes format for graveler.Value"},
      // A tenth varint byte above 1 overflows 64 bits.
      {std::string(9, '\x80') + "\x02", "identity field: read length: bad bytes format for graveler.Value"},
  };
  for (const auto& c : cases) {
    auto v = UnmarshalValue(c.encoded);
    ASSERT_FALSE(v.has_value()) << c.message;
    EXPECT_EQ(v.error().Message(), c.message);
    EXPECT_TRUE(errors::Is(v.error(), ErrBadValueBytes));
  }
}

TEST(UnmarshalValueTest, RoundTripsMarshalValue) {
  // The sizes force multi-byte lengths: 300 takes two length bytes and 70000 takes three.
  const graveler::Value in{std::string(300, 'a'), std::string(70000, 'b')};
  std::string encoded;
  MarshalValue(encoded, in);
  auto out = UnmarshalValue(encoded);
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(*out, in);
}

}  // namespace
}  // namespace vexmor::graveler::committed
