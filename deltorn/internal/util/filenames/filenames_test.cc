/*
 * Pins down the exact spelling of the log file names and how loosely they are recognised and read
 * back. The builders are compared with the same constants that the matchers and version readers
 * are then given. Several cases record that a name may be recognised as a commit and still read as
 * version 0.
 */
#include "deltorn/internal/util/filenames/filenames.h"

#include <gtest/gtest.h>

#include "deltorn/errno/errno.h"

namespace deltorn::internal::util::filenames {
namespace {

const std::string kCommit12 = "_delta_log/00000000000000000012.json";
const std::string kPart2of3 = "_delta_log/00000000000000000010.checkpoint.0000000002.0000000003.parquet";
const std::string kSingle = "_delta_log/00000000000000000010.checkpoint.parquet";

TEST(LogFileNames, BuildsEachKindOfName) {
  EXPECT_EQ(DeltaFile("_delta_log/", 12), kCommit12);
  EXPECT_EQ(CheckpointFileSingular("_delta_log/", 10), kSingle);
  auto parts = CheckpointFileWithParts("_delta_log/", 10, 2);
  ASSERT_TRUE(parts.has_value());
  EXPECT_EQ(*parts,
            (std::vector<std::string>{"_delta_log/00000000000000000010.checkpoint.0000000001.0000000002.parquet",
                                      "_delta_log/00000000000000000010.checkpoint.0000000002.0000000002.parquet"}));
}

TEST(LogFileNames, PartCountFromLogContentIsBounded) {
  // Covers both sides of the allowed range, with the largest int64_t showing that the count is
  // refused before any list is built.
  for (int64_t n : {int64_t{0}, int64_t{-1}, kMaxCheckpointParts + 1, INT64_MAX}) {
    auto r = CheckpointFileWithParts("_delta_log/", 1, n);
    ASSERT_FALSE(r.has_value()) << n;
    EXPECT_TRUE(vexmor::errors::Is(r.error(), err::ErrIllegalArgument));
  }
}

TEST(LogFileNames, Classification) {
  struct Case {
    std::string path;
    bool checkpoint;
    bool delta;
  };
  const Case cases[] = {
      {kCommit12, false, true},
      {kSingle, true, false},
      {kPart2of3, true, false},
      {"00000000000000000003.json.tmp", false, true},  // unanchored match
      {"x1.checkpoint.parquet.crc", true, false},
      {"_last_checkpoint", false, false},
      {".json", false, false},                        // no digit before
      {"1.checkpoint.2.parquet", false, false},       // half a part suffix
      {"dir/1.json/_last_checkpoint", false, false},  // only the base name counts
      {"a.checkpoint.parquet 1.json", false, true},
  };
  for (const auto& c : cases) {
    // Both matchers run on every path, so a name wrongly accepted by the other one fails too.
    EXPECT_EQ(IsCheckpointFile(c.path), c.checkpoint) << c.path;
    EXPECT_EQ(IsDeltaFile(c.path), c.delta) << c.path;
  }
}

TEST(LogFileNames, Versions) {
  EXPECT_EQ(GetFileVersion(kCommit12).value(), 12);
  EXPECT_EQ(GetFileVersion(kPart2of3).value(), 10);
  // IsDeltaFile accepts this name, but ".json" is not at its end and stays in the text, which then
  // does not parse.
  EXPECT_EQ(DeltaVersion("00000000000000000003.json.tmp"), 0);
  EXPECT_EQ(DeltaVersion("+5.json"), 5);
  // One leading sign is accepted, as the line above shows; two are not.
  EXPECT_EQ(DeltaVersion("+-5.json"), 0);
  EXPECT_EQ(DeltaVersion("99999999999999999999.json"), 0) << "out of range reads as 0";
  EXPECT_EQ(CheckpointVersion("-3.checkpoint.parquet"), -3);

  // Matches neither pattern, so the error is returned instead of a version of 0.
  auto bad = GetFileVersion("_delta_log/_last_checkpoint");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Message(), "_delta_log/_last_checkpoint: unexpected file type");
  EXPECT_TRUE(vexmor::errors::Is(bad.error(), err::ErrUnexpectedFileType));
}

TEST(LogFileNames, NumCheckpointParts) {
  EXPECT_EQ(NumCheckpointParts(kSingle), std::nullopt);
  EXPECT_EQ(NumCheckpointParts(kPart2of3), 3);
  // Five pieces are enough to count as multi-part; the unreadable fourth gives 0, which differs
  // from the nullopt of a single-file name.
  EXPECT_EQ(NumCheckpointParts("1.checkpoint.1.x.parquet"), 0);
}

}  // namespace
}  // namespace deltorn::internal::util::filenames
