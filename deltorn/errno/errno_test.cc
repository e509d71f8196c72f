/*
 * Checks the exact text of constructed errors and the base or type they can be found by. A table
 * drives the wrapping constructors, while the empty message and the typed partition-column error
 * have tests of their own. Strings are compared in full, so a change of wording or spacing fails
 * here.
 */
#include "deltorn/errno/errno.h"

#include <gtest/gtest.h>

namespace deltorn::err {
namespace {

namespace errors = vexmor::errors;

TEST(DeltaErrors, ConstructorsWrapTheirBaseAndKeepItsText) {
  struct Case {
    Error err;
    Error base;
    std::string text;
  };
  // Each expected text is the formatted message, then ": " and the base's text.
  const Case cases[] = {
      {ConcurrentDeleteRead("part-1.parquet"), ErrConcurrentModification,
       "This transaction attempted to read one or more files that were deleted (for example part-1.parquet) by a "
       "concurrent update. Please try the operation again.: concurrent modification"},
      {DeltaVersionNotContinuous({1, 2, 4}), ErrIllegalState, "Versions ([1 2 4]) are not contiguous: illegal state"},
      {VersionNotExist(7, 0, 5), ErrDeltaStandalone,
       "Cannot time travel Delta table to version 7, Available versions [0, 5]: delta standalone error"},
      {PartitionColumnsNotFoundError({"a", "b"}, "s"), ErrDeltaStandalone,
       "Partition columns [a b] not found iin schema s: delta standalone error"},
      {TimestampEarlierThanTableFirstCommit(5, 9), ErrIllegalArgument,
       "The provided timestamp 5 is before the earliest version available to this table (9). Please use a "
       "timestamp greater than or equal to 9.: illegal argument"},
      {JsonUnmarshalError(errors::New("bad")), ErrJsonUnmarshal, "bad: json unmarshal error"},
      {SchemaChangeError("o", "n"), ErrIllegalArgument,
       "\n\t\"\"\"Detected incompatible schema change:\n\t|\told schema: o\n\t|\n\t|\tnew schema: n\n\t: illegal "
       "argument"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.err.Message(), c.text);
    EXPECT_TRUE(errors::Is(c.err, c.base)) << c.text;
    // One extra layer on top checks that Is searches deeper than the outermost error.
    EXPECT_TRUE(errors::Is(errors::Wrap(c.err, "outer"), c.base)) << "identity survives wrapping";
  }
}

TEST(DeltaErrors, EmptyMessageKeepsTheBaseTextAlone) {
  const Error e = Wrap(ErrFileNotFound, "");
  // No leading ": " may remain when the message is empty.
  EXPECT_EQ(e.Message(), "file not found");
  EXPECT_TRUE(errors::Is(e, ErrFileNotFound));
}

TEST(DeltaErrors, InvalidPartitionColumnIsATypedStandaloneError) {
  // The length guards the escapes and tabs in the literal, which are easy to alter unseen.
  EXPECT_EQ(kInvalidPartitionColumnText.size(), 134u);
  const Error e = InvalidPartitionColumn(errors::New("bad name"));
  EXPECT_EQ(e.Message(), "bad name: " + std::string(kInvalidPartitionColumnText));
  // As must reach the typed base through the cause text wrapped around it.
  const auto* typed = errors::As<DeltaStandaloneError>(e);
  ASSERT_NE(typed, nullptr);
  EXPECT_EQ(typed->Msg, kInvalidPartitionColumnText);
  EXPECT_FALSE(errors::Is(e, ErrDeltaStandalone)) << "a new value, not the shared one";
}

}  // namespace
}  // namespace deltorn::err
