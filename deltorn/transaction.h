#pragma once
// A transaction adds one version to a table's log by optimistic concurrency: the commit file is
// written only if no file of that version exists; when another writer was first, the winning
// commits are checked against what this transaction read and the next free version is tried.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "deltorn/action/action.h"
#include "deltorn/clock.h"
#include "deltorn/op/op.h"
#include "deltorn/scan.h"
#include "deltorn/snapshot_reader.h"

namespace deltorn {

struct CommitResult {
  int64_t Version = 0;
};

// Writes the checkpoint of a snapshot into the log directory; null: the table is not checkpointed.
using CheckpointWriter = std::function<Error(const std::string& log_path, store::Store& store, snapshotImp& snapshot)>;

// One caller at a time: reads and metadata staging in any order, then Commit.
class OptimisticTransaction {
 public:
  virtual ~OptimisticTransaction() = default;
  // Writes the actions as the next free version. A Metadata action is staged, not kept as is.
  virtual Result<CommitResult> Commit(iter::IterPtr<action::Action> actions, const op::Operation& operation,
                                      const std::string& engine_info) = 0;
  // The read snapshot's scan for the predicate; its files and pushed predicate count as read.
  virtual Result<std::unique_ptr<Scan>> MarkFilesAsRead(const types::ExpressionPtr& predicate) = 0;
  // The staged metadata, else the read snapshot's.
  virtual Result<action::Metadata> Metadata() = 0;
  virtual void ReadWholeTable() = 0;
  // The read snapshot's version of the application, -1 when it has none; the id counts as read.
  virtual int64_t TxnVersion(const std::string& app_id) = 0;
  // Stages a metadata change after checking its schema; only one (or equal ones) per transaction.
  virtual Error UpdateMetadata(action::Metadata metadata) = 0;
};

struct TransactionDeps {
  std::shared_ptr<snapshotImp> snapshot;   // the read snapshot
  std::shared_ptr<SnapshotReader> reader;  // asked for the latest version
  std::shared_ptr<Clock> clock;
  std::vector<std::pair<std::string, std::string>> configurations;  // property defaults of a new table
  std::shared_ptr<std::mutex> lock;                                 // the table's
  store::StorePtr logStore;
  std::string logPath;  // the table path followed by "/_delta_log/"
  CheckpointWriter checkpoint;
};

std::unique_ptr<OptimisticTransaction> newOptimisticTransaction(TransactionDeps deps);

}  // namespace deltorn
