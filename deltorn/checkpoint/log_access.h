#pragma once
// What checkpoint files need from the rest of the library, as the smallest interfaces: the log
// directory's bucket (the blob-storage abstraction), the log store's write of "_last_checkpoint",
// the snapshot being written; the actions read go to log replay as its iterators.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "deltorn/action/action.h"
#include "deltorn/iter/iter.h"
#include "platform/errors/errors.h"
#include "platform/parquet/io.h"

namespace deltorn::checkpoint {

using vexmor::Error;
using vexmor::Result;

// An object being uploaded; the object exists once Close succeeds. Destroyed without Close, the
// upload is abandoned.
class BlobWriter : public vexmor::parquet::Sink {
 public:
  virtual Error Close() = 0;
};

// One log directory's bucket; keys are relative to the log directory.
class Bucket {
 public:
  virtual ~Bucket() = default;
  virtual Result<bool> Exists(std::string_view key) = 0;
  // A reader of the whole object; a missing object gives the storage's own not-found error.
  virtual Result<std::unique_ptr<vexmor::parquet::Source>> NewReader(std::string_view key) = 0;
  virtual Result<std::unique_ptr<BlobWriter>> NewWriter(std::string_view key) = 0;
};

// Opens the bucket of a log directory URL: the URL converted to a bucket URL, opened through a
// blob-storage URL mux. Its failures are returned unchanged.
using BucketOpener = std::function<Result<std::shared_ptr<Bucket>>(std::string_view log_path)>;

// The log store's write: each line followed by a line feed, overwriting when asked.
class LineWriter {
 public:
  virtual ~LineWriter() = default;
  virtual Error Write(std::string_view name, const std::vector<std::string>& lines, bool overwrite) = 0;
};

// The snapshot whose checkpoint is written. The state calls fail when the state cannot be loaded.
class CheckpointSnapshot {
 public:
  virtual ~CheckpointSnapshot() = default;
  virtual int64_t Version() const = 0;
  virtual Result<action::Protocol> GetProtocol() = 0;
  virtual Result<action::Metadata> GetMetadata() = 0;
  virtual Result<std::vector<action::SetTransaction>> SetTransactions() = 0;
  virtual Result<std::vector<action::AddFile>> AllFiles() = 0;
  virtual Result<std::vector<action::RemoveFile>> Tombstones() = 0;
  virtual Result<int64_t> NumOfFiles() = 0;
};

// Actions of a checkpoint file, one per row, as log replay iterates them: Next yields the row's
// action, none for a row that holds none, and after the last row an end-of-rows error that is both
// the Parquet reader's end-of-file and the iterators' end of input.
using ActionIterator = iter::Iter<std::optional<action::Action>>;

}  // namespace deltorn::checkpoint
