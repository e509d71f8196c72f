/*
 * Pins down the wire bytes of entries, the decoding of record values, the path limits, the metric
 * registration and the error texts. The expected bytes are written out by hand, so a changed field
 * number or type fails here even when encoding and decoding still agree with each other. An Error
 * counts as true when it holds a failure, which is why EXPECT_FALSE marks success.
 */
#include "pkg/catalog/catalog.h"

#include <gtest/gtest.h>

#include "pkg/catalog/catalog.pb.h"
#include "pkg/graveler/committed/committed.h"

namespace vexmor::catalog {
namespace {

TEST(EntryTest, EncodingOfAnAddressAndItsType) {
  Entry e;
  e.set_address("data/abc");
  e.set_address_type(::catalog::Entry::RELATIVE);
  e.set_size(5);
  const std::string bytes = e.SerializeAsString();
  // 0x0a is field 1 with a length prefix (1 << 3 | 2) and 0x08 the eight bytes of the address. The
  // literal is split because "d" is a hexadecimal digit and would be read as part of the \x08
  // escape.
  EXPECT_EQ(bytes.substr(0, 10), std::string("\x0a\x08") + "data/abc");
  // 0x30 is field 6 as a varint (6 << 3 | 0), and 0x01 is the number of RELATIVE.
  EXPECT_EQ(bytes.substr(bytes.size() - 2), std::string("\x30\x01"));

  Entry back;
  ASSERT_TRUE(back.ParseFromString(bytes));
  EXPECT_EQ(back.address(), "data/abc");
  EXPECT_EQ(back.address_type(), ::catalog::Entry::RELATIVE);
  EXPECT_EQ(back.size(), 5);
}

TEST(EntryTest, UnknownFieldsSurviveARoundTrip) {
  // Field 15 (varint 7) is not in the schema.
  const std::string bytes = std::string("\x0a\x01x") + "\x78\x07";
  Entry e;
  ASSERT_TRUE(e.ParseFromString(bytes));
  EXPECT_EQ(e.address(), "x");
  // 0x78 is 15 << 3 | 0. Equal bytes show that reading and rewriting an entry keeps fields this
  // schema does not know.
  EXPECT_EQ(e.SerializeAsString(), bytes);
}

TEST(ValueToEntryTest, DecodesTheDataOfARangeRecord) {
  Entry e;
  e.set_address("s3://bucket/obj");
  e.set_address_type(::catalog::Entry::FULL);
  (*e.mutable_metadata())["k"] = "v";
  std::string encoded;
  graveler::committed::MarshalValue(encoded, {"identity", e.SerializeAsString()});
  auto value = graveler::committed::UnmarshalValue(encoded);
  ASSERT_TRUE(value.has_value());

  auto got = ValueToEntry(&*value);
  ASSERT_TRUE(got.has_value());
  // Two layers are checked: the Result succeeded, and its pointer is set. A successful null
  // pointer would mean an absent value.
  ASSERT_NE(*got, nullptr);
  EXPECT_EQ((*got)->address(), "s3://bucket/obj");
  EXPECT_EQ((*got)->address_type(), ::catalog::Entry::FULL);
  EXPECT_EQ((*got)->metadata().at("k"), "v");
}

TEST(ValueToEntryTest, AbsentEmptyAndUndecodableData) {
  auto absent = ValueToEntry(nullptr);
  ASSERT_TRUE(absent.has_value());
  EXPECT_EQ(*absent, nullptr);

  const graveler::Value empty{"id", ""};
  auto zero = ValueToEntry(&empty);
  ASSERT_TRUE(zero.has_value());
  EXPECT_EQ((*zero)->address(), "");
  EXPECT_EQ(AddressTypeName((*zero)->address_type()), "BY_PREFIX_DEPRECATED");

  // 0xff has its continuation bit set, so it starts a varint whose next byte is missing.
  const graveler::Value bad{"id", "\xff"};
  EXPECT_FALSE(ValueToEntry(&bad).has_value());
}

TEST(AddressTypeTest, TextForm) {
  EXPECT_EQ(AddressTypeName(2), "FULL");
  EXPECT_EQ(AddressTypeName(7), "7");
}

TEST(ValidatePathTest, Lengths) {
  EXPECT_TRUE(errors::Is(ValidatePath(""), ErrMissingPath));
  EXPECT_TRUE(errors::Is(ValidatePath(""), graveler::ErrRequiredValue));
  EXPECT_EQ(ValidatePath("").Message(), "missing path: required value: validation error");
  EXPECT_FALSE(ValidatePath(Path(1024, 'p')));
  Error long_path = ValidatePath(Path(1025, 'p'));
  EXPECT_TRUE(errors::Is(long_path, graveler::ErrInvalidValue));
  EXPECT_EQ(long_path.Message(), "invalid value: validation error: 1025 is above maximum length (1024)");

  EXPECT_FALSE(OptionalPathValidator(std::nullopt));
  EXPECT_FALSE(OptionalPathValidator(Path()));
  EXPECT_TRUE(errors::Is(OptionalPathValidator(Path(1025, 'p')), graveler::ErrInvalidValue));
}

TEST(CatalogMetricsTest, SecondRegistrationIsRefused) {
  metrics::Registry registry;
  EXPECT_FALSE(RegisterMetrics(registry));
  // The collectors are shared statics, so the second call offers the same objects to the same
  // registry.
  EXPECT_TRUE(RegisterMetrics(registry));
}

TEST(CatalogErrorsTest, DatasetDefinitionErrorsWrapTheBase) {
  EXPECT_EQ(ErrNestedTarget.Message(), "invalid dataset definition: nested target");
  EXPECT_TRUE(errors::Is(ErrRefNotPinned, ErrInvalidDatasetDefinition));
}

}  // namespace
}  // namespace vexmor::catalog
