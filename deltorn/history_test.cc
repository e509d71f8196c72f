/*
 * Runs the history queries on LogDir directories whose file names, lines and modification times
 * each test sets up. Log supplies a run of commits, Latest plays the snapshot reader with a fixed
 * answer, and Text folds a version or an error into one string so both are compared alike. Missing
 * early commits stand for a log that has been cleaned up.
 */
#include "deltorn/history.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "deltorn/errno/errno.h"
#include "deltorn/logtest/log_dir.h"

namespace deltorn::history_test {
namespace {

namespace errors = vexmor::errors;
using logtest::LogDir;

std::string Commit(int64_t v) { return fmt::format("{:020d}.json", v); }

// Stands in for the snapshot reader: the latest version as of the last refresh.
struct Latest final : LatestVersionSource {
  explicit Latest(int64_t v) : version(v) {}
  Result<int64_t> updateVersion() override {
    // Counted so that a test can tell how often a query asked for the latest version.
    ++refreshes;
    return version;
  }
  int64_t version;
  int refreshes = 0;
};

// Both ends are included: Log(3, 9) holds seven commits and lacks versions 0 to 2.
std::shared_ptr<LogDir> Log(int from, int to) {
  auto log = std::make_shared<LogDir>("history");
  for (int v = from; v <= to; ++v) log->Put(Commit(v), {R"({"commitInfo":{"operation":"WRITE"}})"});
  return log;
}

std::string Text(const Result<int64_t>& r) { return r ? std::to_string(*r) : "error: " + r.error().Message(); }

TEST(HistoryTest, EarliestVersions) {
  historyManager full(Log(0, 9));
  EXPECT_EQ(Text(full.getEarliestReproducibleCommitVersion()), "0");
  EXPECT_EQ(Text(full.getEarliestDeltaFile()), "0");

  // Without commit 0 the state can only start from a checkpoint, so the two queries differ: 3 is
  // the oldest file, 5 the oldest version that can be rebuilt.
  auto cleaned = Log(3, 9);
  cleaned->Put(fmt::format("{:020d}.checkpoint.parquet", 5));
  historyManager h(cleaned);
  EXPECT_EQ(Text(h.getEarliestReproducibleCommitVersion()), "5");
  EXPECT_EQ(Text(h.getEarliestDeltaFile()), "3");
  Latest latest(9);
  Error e = h.checkVersionExists(4, latest);
  EXPECT_EQ(e.Message(), err::VersionNotExist(4, 5, 9).Message());
  EXPECT_TRUE(errors::Is(e, err::ErrDeltaStandalone));
  // The returned Error is false when the version exists, so EXPECT_FALSE is the passing case for
  // version 9.
  EXPECT_FALSE(h.checkVersionExists(9, latest));
  EXPECT_TRUE(h.checkVersionExists(10, latest));

  historyManager broken(Log(3, 9));
  EXPECT_EQ(Text(broken.getEarliestReproducibleCommitVersion()),
            "error: no reproducible commit found in : delta standalone error");

  auto partial = Log(3, 9);
  // Two of three parts leave the tally at 2, so version 5 does not count until the third name is
  // added below.
  partial->Put(fmt::format("{:020d}.checkpoint.{:010d}.{:010d}.parquet", 5, 1, 3));
  partial->Put(fmt::format("{:020d}.checkpoint.{:010d}.{:010d}.parquet", 5, 2, 3));
  EXPECT_EQ(Text(historyManager(partial).getEarliestReproducibleCommitVersion()),
            "error: no reproducible commit found in : delta standalone error");
  partial->Put(fmt::format("{:020d}.checkpoint.{:010d}.{:010d}.parquet", 5, 3, 3));
  EXPECT_EQ(Text(historyManager(partial).getEarliestReproducibleCommitVersion()), "5");

  historyManager empty(std::make_shared<LogDir>("history-empty"));
  EXPECT_EQ(Text(empty.getEarliestDeltaFile()), "error: no commit found in : delta standalone error");
  // With no commit at all the message differs from that of a log that has commits but no usable
  // checkpoint.
  EXPECT_EQ(Text(empty.getEarliestReproducibleCommitVersion()), "error: no commit found in : delta standalone error");
}

TEST(HistoryTest, ActiveCommitAtTime) {
  auto log = Log(0, 2);
  // Versions 0, 1 and 2 get the times 1000, 2000 and 3000, which the cases below fall before,
  // between, on and after.
  for (int v = 0; v < 3; ++v) log->SetTime(Commit(v), 1000 * (v + 1));
  historyManager h(log);
  Latest latest(2);
  struct Case {
    int64_t timestamp;
    bool last_ok, earliest_ok;
    std::string want;
  } cases[] = {
      {2500, false, false, "1"},
      {500, false, true, "0"},
      {500, false, false, "error: " + err::TimestampEarlierThanTableFirstCommit(500, 1000).Message()},
      {3500, true, false, "2"},
      {3500, false, false, "error: " + err::TimestampLaterThanTableLastCommit(3500, 3000).Message()},
      {3000, false, false, "2"},
  };
  for (const auto& c : cases) {
    // Passing false for must_be_recreatable takes the lower bound from the earliest commit file.
    auto got = h.getActiveCommitAtTime(latest, c.timestamp, c.last_ok, false, c.earliest_ok);
    EXPECT_EQ(got ? std::to_string(got->version) : "error: " + got.error().Message(), c.want) << c.timestamp;
  }
  // One refresh for each of the six cases, including those that end in an error, because the
  // refresh comes before the time checks.
  EXPECT_EQ(latest.refreshes, 6);

  // Times are taken as listed, not re-sorted: an older time after a newer one stays where it is.
  log->SetTime(Commit(2), 1500);
  auto commits = getCommits(*log, "", 0, 3);
  ASSERT_TRUE(commits);
  EXPECT_EQ(*commits, (std::vector<commit>{{0, 1000}, {1, 2000}, {2, 1500}}));
  // Only version 1 is left, as the end is exclusive.
  EXPECT_EQ(getCommits(*log, "", 1, 2)->size(), 1u);
}

TEST(HistoryTest, CommitInfoOfAVersion) {
  auto log = std::make_shared<LogDir>("history-info");
  // The commit information is on the second line, so the reader has to pass over the add action to
  // find it.
  log->Put(Commit(0), {R"({"add":{"path":"a","dataChange":true,"partitionValues":{},"size":1,"modificationTime":1}})",
                       R"({"commitInfo":{"timestamp":5,"operation":"WRITE"}})"});
  log->Put(Commit(1), {R"({"add":{"path":"b","dataChange":true,"partitionValues":{},"size":1,"modificationTime":1}})"});
  log->Put(Commit(2), {"{not json"});
  historyManager h(log);
  auto info = h.getCommitInfo(0);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->Operation, "WRITE");
  EXPECT_EQ(info->GetVersion(), 0);
  EXPECT_EQ(info->Timestamp, 5);
  auto bare = h.getCommitInfo(1);
  ASSERT_TRUE(bare);
  // The text shows that the version is the only field set when a commit carries no commit
  // information.
  EXPECT_EQ(*action::Json(*bare), R"({"commitInfo":{"version":1}})");
  EXPECT_TRUE(errors::Is(h.getCommitInfo(2).error(), err::ErrJsonUnmarshal));
  // Version 3 was never put in the log; the failed read keeps its cause instead of becoming a bare
  // record.
  EXPECT_TRUE(errors::Is(h.getCommitInfo(3).error(), err::ErrFileNotFound));
}

}  // namespace
}  // namespace deltorn::history_test
