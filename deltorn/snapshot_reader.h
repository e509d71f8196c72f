#pragma once
// The one place where snapshots are built from a table's log: which files describe a version, the
// refresh of the current snapshot, and snapshots of older versions.

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "deltorn/checkpoint_reader.h"
#include "deltorn/clock.h"
#include "deltorn/history.h"
#include "deltorn/snapshot.h"
#include "deltorn/store/store.h"

namespace deltorn {

struct Config {
  std::string StoreType;  // "file", "azblob", "gs" or "s3": how data file paths are canonicalised
};

class SnapshotReader final : public LatestVersionSource {
 public:
  // Refreshes under the table's mutex; the current snapshot after it.
  Result<std::shared_ptr<snapshotImp>> update();
  // The refresh, for callers that hold the table's mutex already.
  Result<std::shared_ptr<snapshotImp>> updateInternal();
  Result<int64_t> updateVersion() override;

  Result<std::shared_ptr<snapshotImp>> getSnapshotForVersionAsOf(int64_t version);
  Result<std::shared_ptr<snapshotImp>> getSnapshotForTimestampAsOf(int64_t timestamp);
  // A snapshot of that version for the caller; the current snapshot stays.
  Result<std::shared_ptr<snapshotImp>> getSnapshotAt(int64_t version);
  Result<int64_t> getMinFileRetentionTimestamp();
  Result<LogSegment> getLogSegmentForVersion(std::optional<int64_t> start_checkpoint,
                                             std::optional<int64_t> version_to_load);
  Result<std::shared_ptr<snapshotImp>> createSnapshot(LogSegment segment, int64_t last_commit_timestamp);

  // Read without the lock; never null once the reader exists.
  std::shared_ptr<snapshotImp> currentSnapshot() const { return currentSnapshot_.load(); }

  friend Result<std::shared_ptr<SnapshotReader>> newSnapshotReader(std::string, CheckpointReaderPtr, store::StorePtr,
                                                                   std::shared_ptr<Clock>,
                                                                   std::shared_ptr<historyManager>,
                                                                   std::shared_ptr<std::mutex>);

 private:
  SnapshotReader() = default;
  Result<std::shared_ptr<snapshotImp>> getSnapshotAtInit();
  std::shared_ptr<snapshotImp> initialSnapshot() const;

  store::StorePtr logStore_;
  Config config_;
  CheckpointReaderPtr checkpointReader_;
  std::shared_ptr<Clock> clock_;
  std::shared_ptr<historyManager> history_;
  std::shared_ptr<std::mutex> mu_;  // the table's, shared with its transactions
  std::atomic<std::shared_ptr<snapshotImp>> currentSnapshot_;
};

// Builds the first snapshot now: an unreadable log fails, a directory without a log gives the
// snapshot of an empty table (version -1).
Result<std::shared_ptr<SnapshotReader>> newSnapshotReader(std::string store_type, CheckpointReaderPtr checkpoint_reader,
                                                          store::StorePtr store, std::shared_ptr<Clock> clock,
                                                          std::shared_ptr<historyManager> history,
                                                          std::shared_ptr<std::mutex> mu);

// Checkpoint files, then commit files, each in input order.
std::pair<std::vector<store::FileMeta>, std::vector<store::FileMeta>> splitDeltaAndCheckpoint(
    const std::vector<store::FileMeta>& files);
// The versions must be exactly 0, 1, 2, ... (an empty list passes).
Error verifyDeltaVersions(const std::vector<int64_t>& versions);

}  // namespace deltorn
