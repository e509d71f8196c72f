/*
 * Builds two rows over one ten-column schema and reads them through the typed getters. The first
 * row covers good values, an out-of-range byte, an empty string, and the exact messages for a
 * wrong type, a missing column and an unsupported type. The second holds texts that don't parse as
 * their column's type.
 */
#include "deltorn/partition_row.h"

#include <gtest/gtest.h>

#include "deltorn/errno/errno.h"

namespace deltorn::partition_row_test {
namespace {

using types::PrimitiveByName;

TEST(PartitionRowTest, TypedGetters) {
  auto schema = std::make_shared<types::StructType>(
      std::vector<types::StructField>{{"i", PrimitiveByName("integer"), true, {}},
                                      {"l", PrimitiveByName("long"), true, {}},
                                      {"b", PrimitiveByName("boolean"), true, {}},
                                      {"d", PrimitiveByName("date"), true, {}},
                                      {"ts", PrimitiveByName("timestamp"), true, {}},
                                      {"s", PrimitiveByName("string"), true, {}},
                                      {"e", PrimitiveByName("string"), true, {}},
                                      {"dec", std::make_shared<types::DecimalType>(10, 2), true, {}},
                                      {"t", PrimitiveByName("tinyint"), true, {}},
                                      {"f", PrimitiveByName("double"), true, {}}});
  // Column e is present with an empty text, which reads as null; t holds a number too wide for a
  // byte.
  PartitionRowRecord row(schema, {{"i", "42"},
                                  {"l", "-9000000000"},
                                  {"b", "True"},
                                  {"d", "2024-02-29"},
                                  {"ts", "1970-01-02 00:00:01.5"},
                                  {"s", "x"},
                                  {"e", ""},
                                  {"dec", "12.30"},
                                  {"t", "300"},
                                  {"f", "1.5"}});
  EXPECT_EQ(*row.GetInt("i"), 42);
  EXPECT_EQ(*row.GetInt64("l"), -9000000000);
  EXPECT_TRUE(*row.GetBoolean("b"));
  // 2024-01-01 is day 19723, and 31 + 28 more days reach 29 February.
  EXPECT_EQ(row.GetDate("d")->time_since_epoch(), std::chrono::days(19782));
  // One day is 86,400 seconds; the 1 second and the fraction .5 add 1,500,000 microseconds.
  EXPECT_EQ(row.GetTimestamp("ts")->time_since_epoch(), std::chrono::microseconds(86'401'500'000));
  EXPECT_EQ(row.GetBigDecimal("dec")->String(), "12.30");
  EXPECT_EQ(*row.GetDouble("f"), 1.5);
  // 300 parses as a 64-bit integer but exceeds 127, so the error is about range rather than
  // syntax.
  EXPECT_EQ(row.GetByte("t").error().Message(), "strconv.ParseInt: parsing \"300\": value out of range");
  EXPECT_TRUE(*row.IsNullAt("e"));
  EXPECT_FALSE(*row.IsNullAt("s"));
  EXPECT_EQ(row.Length(), 10);

  // The type check comes before any parsing, so GetInt on s fails for its type and the text x is
  // never parsed.
  struct Failure {
    vexmor::Error got;
    std::string want;
  } failures[] = {
      {row.GetInt("s").error(),
       "The data type of field s is string, Cannot cast it to interger: class cast type failed"},
      {row.GetString("e").error(), "Read a null value for field e which is a primitive type.: null pointer"},
      {row.GetString("missing").error(), "Field missing does not exist.: illegal argument"},
      {row.IsNullAt("missing").error(), "Field missing does not exist.: illegal argument"},
      {row.GetList("s").error(), "Array is not a supported partition type: unsupported operation"},
  };
  for (const auto& f : failures) EXPECT_EQ(f.got.Message(), f.want);
  EXPECT_TRUE(vexmor::errors::Is(row.GetString("e").error(), err::ErrNullPointer));

  // 2023 is not a leap year, the T stands where a space is required, and yes is not an accepted
  // boolean spelling.
  PartitionRowRecord bad(schema, {{"d", "2023-02-29"}, {"ts", "2024-01-01T00:00:00"}, {"b", "yes"}});
  EXPECT_FALSE(bad.GetDate("d"));
  EXPECT_FALSE(bad.GetTimestamp("ts"));
  EXPECT_FALSE(bad.GetBoolean("b"));
}

}  // namespace
}  // namespace deltorn::partition_row_test
