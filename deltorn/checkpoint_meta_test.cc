/*
 * Checks the checkpoint search, the order and file names of instances, and the loading of the
 * pointer file. Tests that need a store fill a LogDir with named files, run the search or the
 * loader on it and compare the result. The loader tests pass their own sleeper, which avoids real
 * waits and lets most of them count the retries.
 */
#include "deltorn/checkpoint_meta.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "deltorn/logtest/log_dir.h"

namespace deltorn::checkpoint_meta_test {
namespace {

std::string Single(int64_t v) { return fmt::format("{:020d}.checkpoint.parquet", v); }
std::string Part(int64_t v, int p, int n) { return fmt::format("{:020d}.checkpoint.{:010d}.{:010d}.parquet", v, p, n); }

using logtest::LogDir;

std::string Text(const std::optional<CheckpointInstance>& i) {
  if (!i) return "none";
  return i->NumParts ? fmt::format("{{{}, {}}}", i->Version, *i->NumParts) : fmt::format("{{{}, absent}}", i->Version);
}

TEST(CheckpointSearchTest, LatestCompleteNotLaterThanTheBound) {
  LogDir log("ckpt-search");
  log.Put(Single(10));
  log.Put(Part(20, 1, 2));
  log.Put(Part(20, 2, 2));
  // Commit files share the version range with the checkpoints, so the search has to pass over
  // names that are not checkpoint files.
  for (int v = 8; v < 22; ++v) log.Put(fmt::format("{:020d}.json", v));
  struct Case {
    CheckpointInstance bound;
    std::string want;
  } cases[] = {
      {MaxCheckpointInstance, "{20, 2}"},
      {{15, std::nullopt}, "{10, absent}"},
      {{20, std::nullopt}, "{20, 2}"},  // a complete multi-part checkpoint at exactly the bound
      {{9, std::nullopt}, "none"},
  };
  for (const auto& c : cases) {
    auto found = FindLastCompleteCheckpoint(log, c.bound);
    ASSERT_TRUE(found);
    EXPECT_EQ(Text(*found), c.want) << Text(c.bound);
  }

  // Version 20 has 1 of 2 files and version 30 has 2 of 3, so neither count matches its part count
  // and the older version 10 is the answer.
  LogDir partial("ckpt-partial");
  partial.Put(Single(10));
  partial.Put(Part(20, 1, 2));  // the second part is missing
  partial.Put(Part(30, 1, 3));
  partial.Put(Part(30, 2, 3));  // 2 of 3
  EXPECT_EQ(Text(*FindLastCompleteCheckpoint(partial, MaxCheckpointInstance)), "{10, absent}");
}

TEST(CheckpointSearchTest, WindowsOfAThousandVersionsGoingBack) {
  LogDir log("ckpt-windows");
  log.Put(Single(100));
  auto found = FindLastCompleteCheckpoint(log, {2500, std::nullopt});
  ASSERT_TRUE(found);
  EXPECT_EQ(Text(*found), "{100, absent}");
  // Each listing starts 1000 below the current version, but not below 0: 2500 gives 1500, 1500
  // gives 500, and 500 gives 0. Only the last start is low enough to reach version 100.
  EXPECT_EQ(log.listings,
            (std::vector<std::string>{fmt::format("{:020d}.checkpoint", 1500), fmt::format("{:020d}.checkpoint", 500),
                                      fmt::format("{:020d}.checkpoint", 0)}));
}

TEST(CheckpointInstanceTest, OrderAndFiles) {
  const CheckpointInstance single{5, std::nullopt}, two{5, 2}, later{6, std::nullopt};
  EXPECT_EQ(single.Compare(two), -1);
  EXPECT_EQ(CheckpointInstance({5, 4}).Compare(single), 3);
  EXPECT_EQ(later.Compare(two), 1);
  EXPECT_TRUE(single.IsEarlierThan(two));
  EXPECT_FALSE(two.IsEarlierThan(single));
  EXPECT_TRUE(later.IsEarlierThan(MaxCheckpointInstance));
  EXPECT_TRUE(later.IsNotLaterThan(MaxCheckpointInstance));
  EXPECT_FALSE(later.IsNotLaterThan(two));
  // An explicit count of 1 with version -1 is the maximum too, because IsMax compares Parts() and
  // not NumParts.
  EXPECT_TRUE(CheckpointInstance({-1, 1}).IsMax());

  EXPECT_EQ(*CheckpointInstance({7, 3}).GetCorrespondingFiles(""),
            (std::vector<std::string>{Part(7, 1, 3), Part(7, 2, 3), Part(7, 3, 3)}));
  EXPECT_EQ(*single.GetCorrespondingFiles("d/"), std::vector<std::string>{"d/" + Single(5)});
  EXPECT_FALSE(CheckpointInstance({7, 1'000'000'000}).GetCorrespondingFiles(""));  // a hostile count

  EXPECT_EQ(FromPath("_delta_log/" + Part(20, 1, 2)), (CheckpointInstance{20, 2}));
  EXPECT_EQ(FromPath(Single(20)), (CheckpointInstance{20, std::nullopt}));
}

// The cases cover a full record, a missing version that defaults to 0, and a capitalised key
// beside an unknown one. Zero sleeps shows that the first attempt succeeded.
TEST(LastCheckpointTest, ReadsThePointerFile) {
  struct Case {
    std::string content;
    CheckpointMetaDataJSON want;
  } cases[] = {
      {R"({"version":12,"size":40,"parts":3})", {12, 40, 3}},
      {R"({"size":5})", {0, 5, std::nullopt}},
      {R"({"Version":7,"size":1,"other":"x"})", {7, 1, std::nullopt}},
  };
  for (const auto& c : cases) {
    LogDir log("last-ckpt");
    log.Put("_last_checkpoint", {c.content});
    int sleeps = 0;
    auto got = LoadMetadataFromFile(log, [&](std::chrono::milliseconds) { ++sleeps; });
    ASSERT_TRUE(got && *got) << c.content;
    EXPECT_EQ(**got, c.want) << c.content;
    EXPECT_EQ(sleeps, 0);
  }
  EXPECT_EQ((CheckpointMetaDataJSON{30, 6, std::nullopt}).Json(), R"({"version":30,"size":6})");
  EXPECT_EQ((CheckpointMetaDataJSON{0, 0, 0}).Json(), R"({"parts":0})");
}

// The cut-off JSON fails to parse on all three attempts, which gives three log lines but two
// sleeps, as no wait comes before the first. The search then finds version 10 and reports size -1.
TEST(LastCheckpointTest, UnreadableFileFallsBackToTheSearch) {
  LogDir log("last-ckpt-bad");
  log.Put("_last_checkpoint", {R"({"version":12,"si)"});
  log.Put(Single(10));
  std::vector<std::chrono::milliseconds> sleeps;
  testing::internal::CaptureStderr();
  auto got = LoadMetadataFromFile(log, [&](std::chrono::milliseconds d) { sleeps.push_back(d); });
  const std::string logged = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(got && *got);
  EXPECT_EQ(**got, (CheckpointMetaDataJSON{10, -1, std::nullopt}));
  EXPECT_EQ(sleeps, (std::vector<std::chrono::milliseconds>(2, std::chrono::seconds(1))));
  size_t lines = 0;
  // Counts occurrences by moving one character past each match start; without ++at, find would
  // return the same position forever.
  for (size_t at = 0; (at = logged.find("failed to unmarshal json line when reading last checkpoint, try again\n",
                                        at)) != std::string::npos;
       ++at) {
    ++lines;
  }
  EXPECT_EQ(lines, 3u) << logged;

  LogDir empty("last-ckpt-empty");
  empty.Put("_last_checkpoint", {});
  testing::internal::CaptureStderr();
  auto none = LoadMetadataFromFile(empty, [](std::chrono::milliseconds) {});
  EXPECT_NE(testing::internal::GetCapturedStderr().find("failed to read last checkpoint, end of iterator, try again"),
            std::string::npos);
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);  // no checkpoint at all: no metadata, no error
}

// A checkpoint at version 10 is present, yet nothing is returned: without the pointer file the
// load ends before any search.
TEST(LastCheckpointTest, MissingFileEndsAtOnce) {
  LogDir log("last-ckpt-missing");
  log.Put(Single(10));
  int sleeps = 0;
  auto got = LoadMetadataFromFile(log, [&](std::chrono::milliseconds) { ++sleeps; });
  ASSERT_TRUE(got);
  EXPECT_FALSE(*got);
  EXPECT_EQ(sleeps, 0);
}

}  // namespace
}  // namespace deltorn::checkpoint_meta_test
