#pragma once
// The state of a table at one version. Building a snapshot reads only as far back as the newest
// protocol and metadata; the file state is loaded once, on first use.

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "deltorn/action/action.h"
#include "deltorn/checkpoint_reader.h"
#include "deltorn/internal/util/lazy.h"
#include "deltorn/replay.h"
#include "deltorn/scan.h"
#include "deltorn/store/store.h"

namespace deltorn {

// The files that rebuild one version: a complete checkpoint and the commit files after it, or
// every commit file. Paths are keys relative to the log directory.
struct LogSegment {
  std::string LogPath;
  int64_t Version = -1;
  std::vector<store::FileMeta> Deltas;       // ascending by version
  std::vector<store::FileMeta> Checkpoints;  // every part of the one checkpoint
  std::optional<int64_t> CheckpointVersion;
  std::chrono::system_clock::time_point LastCommitTimestamp{};

  // Same log path, version, checkpoint version (absent as 0), numbers of files, and last commit
  // time in whole seconds: with a contiguous log that names the same files.
  bool equal(const LogSegment* other) const;
};

class Snapshot {
 public:
  virtual ~Snapshot() = default;
  // The active data files; loads the full state once.
  virtual Result<std::vector<action::AddFile>> AllFiles() = 0;
  // The newest checkpoint "_last_checkpoint" records, else 0.
  virtual Result<int64_t> EarliestVersion() = 0;
  virtual Result<action::Metadata> Metadata() = 0;
  virtual Result<action::Protocol> Protocol() = 0;
  // The files, all of them or those whose partition values may satisfy the predicate.
  virtual Result<std::unique_ptr<deltorn::Scan>> Scan(const types::ExpressionPtr& predicate) = 0;
  virtual int64_t Version() const = 0;
};

struct snapshotState {
  std::vector<action::SetTransaction> setTransactions;
  iter::IterPtr<action::AddFile> activeFiles;    // walked once; null for a table without a log
  iter::IterPtr<action::RemoveFile> tombstones;  // walked once; null for a table without a log
  int64_t sizeInBytes = 0;
  int64_t numOfFiles = 0;
  int64_t numOfRemoves = 0;  // before the retention filter
  int64_t numOfSetTransactions = 0;
};

class snapshotImp final : public Snapshot {
 public:
  Result<std::vector<action::AddFile>> AllFiles() override { return activeFiles_.Get(); }
  Result<int64_t> EarliestVersion() override;
  Result<action::Metadata> Metadata() override;
  Result<action::Protocol> Protocol() override;
  Result<std::unique_ptr<deltorn::Scan>> Scan(const types::ExpressionPtr& predicate) override;
  int64_t Version() const override { return version_; }

  // The kept tombstones; the first call drains them, later calls give an empty list.
  Result<std::vector<action::RemoveFile>> tombstones();
  // The number of active files of the state (0 for a table without a log).
  Result<int64_t> numOfFiles();
  // The state's set transactions, one per application id.
  Result<std::vector<action::SetTransaction>> setTransactions();
  // Application id -> version; empty when the state cannot be loaded.
  std::map<std::string, int64_t> transactions();

  const LogSegment& logSegment() const { return logSegment_; }
  int64_t timestamp() const { return timestamp_; }
  const MemoryOptimizedLogReplay& memoryOptimizedLogReplay() const { return replay_; }

  friend Result<std::shared_ptr<snapshotImp>> newSnapshotImp(const std::string&, const std::string&, int64_t,
                                                             LogSegment, int64_t, int64_t, store::StorePtr,
                                                             CheckpointReaderPtr);
  friend std::shared_ptr<snapshotImp> newInitialSnapshotImp(const std::string&, const std::string&, store::StorePtr,
                                                            CheckpointReaderPtr);

 private:
  snapshotImp(std::string store_type, std::string path, int64_t version, LogSegment segment,
              int64_t min_file_retention_timestamp, int64_t timestamp, store::StorePtr store,
              CheckpointReaderPtr checkpoint_reader, bool initial);
  Result<std::shared_ptr<snapshotState>> loadState();
  Result<std::pair<action::Protocol, action::Metadata>> loadTableProtoclAndMetadata();

  const std::string storeType_;
  const std::string path_;
  const int64_t version_;
  const LogSegment logSegment_;
  const int64_t minFileRetentionTimestamp_;
  const int64_t timestamp_;
  const store::StorePtr store_;
  const CheckpointReaderPtr checkpointReader_;
  const MemoryOptimizedLogReplay replay_;
  internal::util::Lazy<std::shared_ptr<snapshotState>> state_;
  internal::util::Lazy<std::vector<action::AddFile>> activeFiles_;
  internal::util::Lazy<std::pair<action::Protocol, action::Metadata>> protocolAndMetadata_;
  std::mutex tombstones_mu_;  // the state's tombstone iterator is drained once
};

// A snapshot of the segment; fails when the protocol and metadata cannot be found or the protocol
// cannot be read by this library.
Result<std::shared_ptr<snapshotImp>> newSnapshotImp(const std::string& store_type, const std::string& path,
                                                    int64_t version, LogSegment segment,
                                                    int64_t min_file_retention_timestamp, int64_t timestamp,
                                                    store::StorePtr store, CheckpointReaderPtr checkpoint_reader);
// The snapshot of a table without a log: version -1, protocol {1, 2}, default metadata.
std::shared_ptr<snapshotImp> newInitialSnapshotImp(const std::string& store_type, const std::string& path,
                                                   store::StorePtr store, CheckpointReaderPtr checkpoint_reader);

}  // namespace deltorn
