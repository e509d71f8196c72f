/*
 * Rebuilds table state from log actions in two ways. Append folds versions forward into maps held
 * in memory, where a later action replaces an earlier one under the same key. The reverse iterator
 * holds at most one file open and yields tuples from the highest file name down, without merging
 * them, so its consumer decides which entry for a key counts.
 */
#include "deltorn/replay.h"

#include <algorithm>

#include <fmt/format.h>

#include "deltorn/errno/errno.h"
#include "deltorn/internal/util/path/path.h"

namespace deltorn {

namespace errors = vexmor::errors;

Result<std::optional<action::Action>> DecodeLine(const std::string& line) {
  auto single = action::DecodeSingleAction(line);
  if (!single) return vexmor::Fail(err::Wrap(single.error(), ""));
  return single->Unwrap();
}

FileKey UniqueFileKey(std::string canonical_path, const std::optional<action::DeletionVector>& dv) {
  if (!dv) return {std::move(canonical_path), ""};
  // The storage type and the vector's path or inline bytes, then its offset within a shared file.
  std::string id = dv->StorageType + dv->PathOrInlineDv;
  // With storage type u, path one and offset 1 the id is uone@1. Without an offset nothing is
  // appended, which keeps it distinct from offset 0.
  if (dv->Offset) id += fmt::format("@{}", *dv->Offset);
  return {std::move(canonical_path), std::move(id)};
}

Error InMemoryLogReplay::Append(int64_t version, iter::Iter<std::optional<action::Action>>& actions) {
  // -1 means nothing has been applied, so the first version may be any; after version 4 only 5 is
  // accepted.
  if (currentVersion != -1 && version != currentVersion + 1) {
    return errors::Errorf("attempted to replay version {}, but state is at {}", version, currentVersion);
  }
  currentVersion = version;
  for (;;) {
    auto next = actions.Next();
    if (!next) {
      if (iter::IsEOF(next.error())) return actions.Close();
      return next.error();
    }
    if (!*next) continue;
    const action::Action& a = **next;
    if (const auto* remove = std::get_if<action::RemoveFile>(&a)) {
      // Adds and removes must canonicalize with the same store type, or a remove could miss the
      // file it names.
      auto path = internal::util::path::Canonicalize(remove->Path, storeType);
      if (!path) return path.error();
      FileKey key = UniqueFileKey(*path, remove->DeletionVector);
      // The size drops only if the file was active; the tombstone is kept either way. The lookup
      // has to precede the insert, which moves key away.
      if (auto it = activeFiles.find(key); it != activeFiles.end()) {
        sizeInBytes -= it->second.Size;
        activeFiles.erase(it);
      }
      tombstones.insert_or_assign(std::move(key), remove->Copy(false, *path));
    } else if (const auto* txn = std::get_if<action::SetTransaction>(&a)) {
      transactions.insert_or_assign(txn->AppId, *txn);
    } else if (const auto* protocol = std::get_if<action::Protocol>(&a)) {
      currentProtocolVersion = *protocol;
      ++numProtocol;
    } else if (const auto* metadata = std::get_if<action::Metadata>(&a)) {
      currentMetaData = *metadata;
      ++numMetadata;
    } else if (const auto* add = std::get_if<action::AddFile>(&a)) {
      auto path = internal::util::path::Canonicalize(add->Path, storeType);
      if (!path) return path.error();
      FileKey key = UniqueFileKey(*path, add->DeletionVector);
      // One key is never both active and a tombstone, so the last action wins: remove then add
      // leaves the file active, add then remove leaves a tombstone. The erase must come before key
      // is moved.
      tombstones.erase(key);
      activeFiles.insert_or_assign(std::move(key), add->Copy(false, *path));
      sizeInBytes += add->Size;
    }
  }
}

namespace {

// The tuples of one commit file or checkpoint file.
class FileTuples final : public iter::Iter<replayTuple> {
 public:
  // Each constructor sets one source and leaves the other null; Next and Close branch on whether
  // lines_ is set.
  FileTuples(iter::IterPtr<std::string> lines) : lines_(std::move(lines)) {}
  FileTuples(CheckpointActionIter actions) : actions_(std::move(actions)) {}
  Error Close() override { return lines_ ? lines_->Close() : actions_->Close(); }
  Result<replayTuple> Next() override {
    if (lines_) {
      auto line = lines_->Next();
      if (!line) return vexmor::Fail(line.error());
      auto act = DecodeLine(*line);
      if (!act) return vexmor::Fail(act.error());
      return replayTuple{*std::move(act), false};
    }
    auto act = actions_->Next();
    if (!act) return vexmor::Fail(act.error());
    return replayTuple{*std::move(act), true};
  }

 private:
  iter::IterPtr<std::string> lines_;  // a commit file, or
  CheckpointActionIter actions_;      // a checkpoint file
};

class logReplayIterator final : public iter::Iter<replayTuple> {
 public:
  logReplayIterator(store::StorePtr store, CheckpointReaderPtr reader, std::vector<std::string> names)
      : logStore(std::move(store)), checkpointReader(std::move(reader)), reverseFiles(std::move(names)) {}
  ~logReplayIterator() override { (void)Close(); }

  // Can be called again: the first call clears actionIter, so a later one, such as the
  // destructor's, does nothing.
  Error Close() override {
    if (!actionIter) return {};
    Error e = actionIter->Close();
    actionIter.reset();
    return e;
  }

  Result<replayTuple> Next() override {
    for (;;) {
      if (!actionIter) {
        if (next_ >= reverseFiles.size()) return vexmor::Fail(iter::ErrEOF);
        const std::string& name = reverseFiles[next_++];
        if (name.ends_with(".json")) {
          auto lines = logStore->Read(name);
          if (!lines) return vexmor::Fail(lines.error());
          actionIter = std::make_unique<FileTuples>(*std::move(lines));
        } else if (name.ends_with(".parquet")) {
          auto actions = checkpointReader->Read(name);
          if (!actions) return vexmor::Fail(actions.error());
          actionIter = std::make_unique<FileTuples>(*std::move(actions));
        } else {
          return vexmor::Fail(errors::Errorf("unexpected log file path: {}", name));
        }
      }
      auto tuple = actionIter->Next();
      if (tuple) return tuple;
      // The end of one file isn't the end of the walk: Close clears actionIter and the loop opens
      // the next name. Other errors go straight to the caller.
      if (!iter::IsEOF(tuple.error())) return tuple;
      if (Error e = Close()) return vexmor::Fail(e);
    }
  }

  const store::StorePtr logStore;
  const CheckpointReaderPtr checkpointReader;
  const std::vector<std::string> reverseFiles;  // newest first
  iter::IterPtr<replayTuple> actionIter;        // the file being read, if any

 private:
  size_t next_ = 0;  // next name of reverseFiles to open
};

}  // namespace

iter::IterPtr<replayTuple> MemoryOptimizedLogReplay::GetReverseIterator() const {
  std::vector<std::string> names = files;
  // Descending text order is newest first because versions are zero-padded to a fixed width.
  // Within one version "json" sorts above "checkpoint", so the commit file is read before the
  // checkpoint.
  std::sort(names.begin(), names.end(), std::greater<>());
  return std::make_unique<logReplayIterator>(logStore, checkpointReader, std::move(names));
}

}  // namespace deltorn
