#pragma once
// A Delta table opened by the URL of its directory: its current snapshot, time travel by version
// and by time, commit infos, its changes version by version, and write transactions.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "deltorn/action/action.h"
#include "deltorn/checkpoint_reader.h"
#include "deltorn/clock.h"
#include "deltorn/snapshot.h"
#include "deltorn/transaction.h"

namespace deltorn::blob {
class URLMux;
}

namespace deltorn {

// One commit file, or one checkpoint (its single file or all its parts), of the log; reads the
// files anew on every call.
class VersionLog {
 public:
  virtual ~VersionLog() = default;
  // The actions as they are read; lines that hold no action give an empty optional.
  virtual Result<iter::IterPtr<std::optional<action::Action>>> ActionIter() = 0;
  // Every action of the file (lines that hold no action left out).
  virtual Result<std::vector<action::Action>> Actions() = 0;
  // The commit version; for a checkpoint the negated version, so that it keys apart.
  virtual int64_t Version() const = 0;
};
using VersionLogPtr = std::shared_ptr<VersionLog>;

class Log {
 public:
  virtual ~Log() = default;
  // From the start version on: one checkpoint (all its parts) and every commit file, in version
  // order; nothing is read yet. The checkpoint is the start version's own, which must be complete
  // (err::MissingPartFile otherwise), or else the oldest complete one after the start. With
  // fail_on_data_loss, commit versions must follow one another from the start. A failed listing
  // is an error, never the end of the log.
  virtual Result<iter::IterPtr<VersionLogPtr>> Changes(int64_t start_version, bool fail_on_data_loss) = 0;
  virtual Result<action::CommitInfo> CommitInfoAt(int64_t version) = 0;
  // The table URL as given.
  virtual std::string Path() const = 0;
  // The snapshot as last loaded; no refresh.
  virtual std::shared_ptr<deltorn::Snapshot> Snapshot() const = 0;
  virtual Result<std::shared_ptr<deltorn::Snapshot>> SnapshotForTimestampAsOf(int64_t timestamp) = 0;
  virtual Result<std::shared_ptr<deltorn::Snapshot>> SnapshotForVersionAsOf(int64_t version) = 0;
  virtual Result<std::unique_ptr<OptimisticTransaction>> StartTransaction() = 0;
  virtual bool TableExists() const = 0;
  virtual Result<std::shared_ptr<deltorn::Snapshot>> Update() = 0;
  // -1 for a table without a log.
  virtual Result<int64_t> VersionAtOrAfterTimestamp(int64_t timestamp) = 0;
  virtual Result<int64_t> VersionBeforeOrAtTimestamp(int64_t timestamp) = 0;
};

// Opens the table at path (trailing "/" or not) with its log store chosen by URL scheme; store_type
// is how data file paths are canonicalised. A directory without a log opens as an empty table.
// The log store, the checkpoint files and the checkpoints that commits write open their buckets
// through mux (the default mux when null), which must outlive the handle.
Result<std::shared_ptr<Log>> ForTableWithMux(const std::string& path, const std::string& store_type,
                                             std::shared_ptr<Clock> clock, blob::URLMux* mux);

}  // namespace deltorn
