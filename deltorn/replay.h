#pragma once
// Log replay: forward, into memory, for the full state of a snapshot; and in reverse, streaming
// newest first, for the protocol and metadata lookup and for scans.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "deltorn/action/action.h"
#include "deltorn/checkpoint_reader.h"
#include "deltorn/store/store.h"

namespace deltorn {

using vexmor::Error;
using vexmor::Result;

// Which data file an add or remove is about: its canonical path and the unique id of its deletion
// vector (empty without one). A file whose deletion vector is replaced is removed under the old
// key and added under the new one, so the key must hold both for the remove not to hide the add.
using FileKey = std::pair<std::string, std::string>;
FileKey UniqueFileKey(std::string canonical_path, const std::optional<action::DeletionVector>& dv);

class InMemoryLogReplay {
 public:
  InMemoryLogReplay(std::string store_type, int64_t min_file_retention_timestamp)
      : storeType(std::move(store_type)), minFileRetentionTimestamp(min_file_retention_timestamp) {}

  // Applies one version's actions, which must follow the last version applied (any version first).
  // Closes the iterator at its end; a failure leaves what was applied so far.
  Error Append(int64_t version, iter::Iter<std::optional<action::Action>>& actions);

  const std::string storeType;
  const int64_t minFileRetentionTimestamp;
  std::optional<action::Protocol> currentProtocolVersion;
  int64_t currentVersion = -1;
  std::optional<action::Metadata> currentMetaData;
  int64_t sizeInBytes = 0;
  int64_t numMetadata = 0;
  int64_t numProtocol = 0;
  std::map<std::string, action::SetTransaction> transactions;  // by application id
  std::map<FileKey, action::AddFile> activeFiles;              // by canonical path and vector
  std::map<FileKey, action::RemoveFile> tombstones;            // by canonical path and vector
};

// One action of a reverse walk; an empty act is a line or row that holds no action.
struct replayTuple {
  std::optional<action::Action> act;
  bool fromCheckpoint = false;
};

class MemoryOptimizedLogReplay {
 public:
  MemoryOptimizedLogReplay(std::vector<std::string> files, store::StorePtr log_store,
                           CheckpointReaderPtr checkpoint_reader)
      : files(std::move(files)), logStore(std::move(log_store)), checkpointReader(std::move(checkpoint_reader)) {}

  // A new walk over every file, newest version first (for one version the commit file before the
  // checkpoint, checkpoint parts from the highest down); files are opened as the walk reaches them.
  iter::IterPtr<replayTuple> GetReverseIterator() const;

  const std::vector<std::string> files;  // commit files, then checkpoint files
  const store::StorePtr logStore;
  const CheckpointReaderPtr checkpointReader;
};

// The action of a decoded line (first of add, remove, metaData, txn, protocol, cdc, commitInfo,
// domainMetadata), or none.
Result<std::optional<action::Action>> DecodeLine(const std::string& line);

}  // namespace deltorn
