#pragma once
// Questions about a table's past answered from the names and modification times of its log files:
// the commit info of a version, the range of versions that can be rebuilt, and which commit was
// active at a time.

#include <cstdint>
#include <string>
#include <vector>

#include "deltorn/action/action.h"
#include "deltorn/store/store.h"

namespace deltorn {

using vexmor::Error;
using vexmor::Result;

// What the history needs of the table's snapshot reader: a refresh (under the table's lock) that
// answers the latest version. The history manager never holds that lock itself.
class LatestVersionSource {
 public:
  virtual ~LatestVersionSource() = default;
  virtual Result<int64_t> updateVersion() = 0;
};

// One commit file and its modification time.
struct commit {
  int64_t version = 0;
  int64_t timestamp = 0;  // milliseconds since the epoch

  int64_t GetTimestamp() const { return timestamp; }
  int64_t GetVersion() const { return version; }
  commit WithTimestamp(int64_t t) const { return {version, t}; }
  bool operator==(const commit&) const = default;
};

// Every commit file from start (inclusive) to end (exclusive), in listing order, with its
// modification time as listed.
Result<std::vector<commit>> getCommits(store::Store& store, const std::string& root, int64_t start, int64_t end);

class historyManager {
 public:
  explicit historyManager(store::StorePtr log_store) : logStore(std::move(log_store)) {}

  // The commit info of the version's commit file, stamped with the version; a record with only the
  // version when the file has none.
  Result<action::CommitInfo> getCommitInfo(int64_t version) const;
  // VersionNotExist when the version lies outside the reproducible range.
  Error checkVersionExists(int64_t version, LatestVersionSource& reader) const;
  Result<commit> getActiveCommitAtTime(LatestVersionSource& reader, int64_t timestamp, bool can_return_last_commit,
                                       bool must_be_recreatable, bool can_return_earliest_commit) const;
  Result<int64_t> getEarliestDeltaFile() const;
  // The oldest version whose state the log can rebuild: 0 with the first commit present, else the
  // oldest complete checkpoint at or after the oldest remaining commit.
  Result<int64_t> getEarliestReproducibleCommitVersion() const;

  const store::StorePtr logStore;
};

}  // namespace deltorn
