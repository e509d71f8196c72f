/*
 * Checks that ParseName accepts exact names, refuses near misses with the full message and cause,
 * and that a default Name is invalid.
 */
#include "deltorn/op/op.h"

#include <gtest/gtest.h>

namespace deltorn::op {
namespace {

TEST(OperationName, ParseNameIsExactAndCaseSensitive) {
  auto ok = ParseName("WRITE");
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->String(), "WRITE");
  EXPECT_TRUE(ok->IsValid());
  EXPECT_TRUE(ParseName("MANUAL_UPDATE").has_value());

  // For the empty text the expected message starts with the space.
  for (std::string_view bad : {"write", "", "WRITE ", "OPTIMIZE"}) {
    auto r = ParseName(bad);
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_EQ(r.error().Message(), std::string(bad) + " is not a valid Name");
    EXPECT_TRUE(vexmor::errors::Is(r.error(), ErrInvalidName));
  }
  EXPECT_FALSE(Name().IsValid());
}

}  // namespace
}  // namespace deltorn::op
