/*
 * Tests that CheckRelative and JoinConfined refuse the same paths, and that accepted ones are
 * joined with exactly one slash and their escapes left encoded.
 */
#include "deltorn/internal/util/path/path.h"

#include <gtest/gtest.h>

namespace deltorn::internal::util::path {
namespace {

using namespace std::string_literals;

TEST(ConfinedPaths, RefusesWhatCouldLeaveTheDirectory) {
  // The s suffix on "a\0b" keeps the embedded NUL; a plain literal would be cut to "a", which is
  // an acceptable path.
  const std::string refused[] = {
      "",      "/etc/passwd", "../x",       "a/../../x", "a/..",  "./a",
      "a/./b", "%2e%2e/x",    "a/%2E%2e/b", "%2fetc",    "a\0b"s, "a%00b",
  };
  for (const auto& p : refused) {
    EXPECT_TRUE(vexmor::errors::Is(CheckRelative(p), ErrUnsafePath)) << p;
    EXPECT_FALSE(JoinConfined("table", p).has_value()) << p;
  }
}

TEST(ConfinedPaths, JoinsOrdinaryRelativePaths) {
  EXPECT_EQ(JoinConfined("s3://b/table", "part-0.parquet").value(), "s3://b/table/part-0.parquet");
  EXPECT_EQ(JoinConfined("table/", "p=1/f%20x.parquet").value(), "table/p=1/f%20x.parquet");
  EXPECT_EQ(JoinConfined("", "a..b/c").value(), "a..b/c");
  EXPECT_EQ(JoinConfined("t", "100%").value(), "t/100%") << "a malformed escape stays as written";
}

}  // namespace
}  // namespace deltorn::internal::util::path
