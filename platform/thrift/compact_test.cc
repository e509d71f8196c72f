/*
 * Checks the compact protocol reader against the writer, and against malformed bytes built by
 * hand. The round trip reads fields in the order they were written, since the reader only moves
 * forward, and ends by comparing positions. The malformed cases go through Skip, which reaches the
 * nested read paths without a format-specific struct.
 */
#include "platform/thrift/compact.h"

#include <gtest/gtest.h>

namespace vexmor::thrift {
namespace {

TEST(CompactTest, StructRoundTripsWithLongFieldGapsAndNestedLists) {
  CompactWriter w;
  w.BeginStruct();
  w.FieldI32(1, -7);
  w.FieldI64(40, int64_t{1} << 50);  // a gap above 15 takes the long header
  w.FieldBool(41, true);
  w.Field(42, Type::kList);
  w.WriteListHeader(Type::kBinary, 20);  // 15 or more elements take a varint size
  // Lengths run from 0 to 19, so an empty binary is covered too.
  for (int i = 0; i < 20; ++i) w.WriteBinary(std::string(i, 'x'));
  w.FieldBinary(43, "end");
  w.EndStruct();

  CompactReader r(w.Data());
  // An Error is true when something failed, so success is asserted as false.
  ASSERT_FALSE(r.BeginStruct());
  auto f = r.NextField();
  ASSERT_TRUE(f && f->id == 1 && f->type == Type::kI32);
  EXPECT_EQ(r.ReadI32().value(), -7);
  f = r.NextField();
  ASSERT_TRUE(f && f->id == 40);
  EXPECT_EQ(r.ReadI64().value(), int64_t{1} << 50);
  f = r.NextField();
  ASSERT_TRUE(f && f->id == 41);
  EXPECT_TRUE(CompactReader::FieldBool(*f));
  f = r.NextField();
  ASSERT_TRUE(f && f->id == 42);
  auto h = r.ReadListHeader();
  ASSERT_TRUE(h && h->size == 20 && h->elem == Type::kBinary);
  for (int i = 0; i < 20; ++i) EXPECT_EQ(r.ReadBinary().value().size(), static_cast<size_t>(i));
  f = r.NextField();
  ASSERT_TRUE(f && f->id == 43);
  // Skipping must land exactly on the stop byte that the next call reads.
  ASSERT_FALSE(r.Skip(f->type));
  f = r.NextField();
  ASSERT_TRUE(f && f->type == Type::kStop);
  EXPECT_FALSE(r.EndStruct());
  EXPECT_EQ(r.Position(), w.Data().size());
}

// Hostile inputs end in ErrCorrupt, not in a crash or a large allocation.
TEST(CompactTest, HostileInputIsRefused) {
  struct Case {
    const char* why;
    std::string data;
  };
  std::string deep;
  // 200 levels lie well past the limit of kMaxDepth.
  for (int i = 0; i < 200; ++i) deep += '\x1c';  // field 1, struct, nested again and again
  const Case cases[] = {
      {"binary longer than the data", std::string("\x18\xff\xff\xff\xff\x0f", 6)},
      {"list claims four billion elements", std::string("\x19\xf8\xff\xff\xff\xff\x0f", 7)},
      {"varint without end", std::string("\x15\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff", 12)},
      {"unknown field type", std::string("\x1d", 1)},
      {"struct without stop", std::string("\x15\x02", 2)},
      {"structs nested without limit", deep},
  };
  for (const auto& c : cases) {
    CompactReader r(c.data);
    // Skipping a struct starts at its first field header, so the data needs no outer header. In
    // the first case, 0x18 opens field 1 as a binary and the varint after it claims 4294967295
    // bytes.
    Error err = r.Skip(Type::kStruct);
    ASSERT_TRUE(err) << c.why;
    EXPECT_TRUE(errors::Is(err, ErrCorrupt)) << c.why << ": " << err.Message();
  }
}

}  // namespace
}  // namespace vexmor::thrift
