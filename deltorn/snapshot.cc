/*
 * Holds one table version and works out its contents on demand from the files of a log segment.
 * There are two separate read paths: a walk from the newest action backwards that stops once
 * protocol and metadata are found, and a full load that replays the whole segment from oldest to
 * newest. The file list, the tombstones, the file count and the transactions all come from the one
 * state of the full load. A snapshot of an existing log resolves protocol and metadata before it
 * is handed out, while one for a table without a log uses fixed values and reads nothing for them.
 */
#include "deltorn/snapshot.h"

#include <algorithm>

#include "deltorn/checkpoint_meta.h"
#include "deltorn/errno/errno.h"

namespace deltorn {

namespace errors = vexmor::errors;

bool LogSegment::equal(const LogSegment* other) const {
  if (other == nullptr) return false;
  // Drops fractions of a second, so times of 10.2 s and 10.9 s both become 10 and compare equal.
  const auto seconds = [](std::chrono::system_clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
  };
  return LogPath == other->LogPath && Version == other->Version &&
         seconds(LastCommitTimestamp) == seconds(other->LastCommitTimestamp) &&
         CheckpointVersion.value_or(0) == other->CheckpointVersion.value_or(0) &&
         Deltas.size() == other->Deltas.size() && Checkpoints.size() == other->Checkpoints.size();
}

namespace {

// Lists commits first and checkpoint parts last, which is not replay order; loadState sorts the
// names itself.
std::vector<std::string> ReplayFiles(const LogSegment& segment) {
  std::vector<std::string> files;
  for (const auto& f : segment.Deltas) files.push_back(f.Path());
  for (const auto& f : segment.Checkpoints) files.push_back(f.Path());
  return files;
}

// Hands every element of one file to take, then closes it. Reaching the end gives no error; any
// other failure (a line or row that cannot be read, or take's) ends the file with it: stopping
// there quietly would give a state without the rest of the file's files.
template <typename T, typename Take>
Error ReadToEnd(iter::Iter<T>& it, Take&& take) {
  Error failure;
  for (;;) {
    auto next = it.Next();
    if (!next) {
      if (!iter::IsEOF(next.error())) failure = next.error();
      break;
    }
    // The assignment is intended: a successful take leaves failure empty, so only a real error
    // ends the loop here.
    if ((failure = take(*next))) break;
  }
  (void)it.Close();
  // The result of Close is dropped, so an error returned here comes from reading or from take.
  return failure;
}

}  // namespace

// The arguments are moved into members, so replay_ is built from the members and must stay
// declared after logSegment_, store_ and checkpointReader_. The lazy loaders capture this, which
// ties them to the object's address; the mutex member already rules out copying or moving a
// snapshot.
snapshotImp::snapshotImp(std::string store_type, std::string path, int64_t version, LogSegment segment,
                         int64_t min_file_retention_timestamp, int64_t timestamp, store::StorePtr store,
                         CheckpointReaderPtr checkpoint_reader, bool initial)
    : storeType_(std::move(store_type)),
      path_(std::move(path)),
      version_(version),
      logSegment_(std::move(segment)),
      minFileRetentionTimestamp_(min_file_retention_timestamp),
      timestamp_(timestamp),
      store_(std::move(store)),
      checkpointReader_(std::move(checkpoint_reader)),
      replay_(ReplayFiles(logSegment_), store_, checkpointReader_),
      state_([this, initial]() -> Result<std::shared_ptr<snapshotState>> {
        if (initial) return std::make_shared<snapshotState>();
        return loadState();
      }),
      activeFiles_([this]() -> Result<std::vector<action::AddFile>> {
        auto state = state_.Get();
        if (!state) return vexmor::Fail(state.error());
        // Moves the iterator out of the shared state, which can be done just once. Later calls are
        // served from the list that activeFiles_ holds, so nothing else may take this iterator.
        return iter::ToSlice(std::move((*state)->activeFiles));
      }),
      protocolAndMetadata_([this, initial]() -> Result<std::pair<action::Protocol, action::Metadata>> {
        if (initial) return std::pair{action::Protocol{1, 2, std::nullopt, std::nullopt}, action::DefaultMetadata()};
        return loadTableProtoclAndMetadata();
      }) {}

// Takes the first protocol and the first metadata met on the way back, as these are the newest.
// Example: with metadata in versions 2 and 7 and a protocol only in version 0, the metadata of
// version 7 is kept and the walk goes on to version 0.
Result<std::pair<action::Protocol, action::Metadata>> snapshotImp::loadTableProtoclAndMetadata() {
  std::optional<action::Protocol> protocol;
  std::optional<action::Metadata> metadata;
  auto it = replay_.GetReverseIterator();
  Error failure;
  for (;;) {
    auto tuple = it->Next();
    if (!tuple) {
      if (!iter::IsEOF(tuple.error())) failure = tuple.error();
      break;
    }
    if (!tuple->act) continue;
    if (const auto* p = std::get_if<action::Protocol>(&*tuple->act); p && !protocol) protocol = *p;
    if (const auto* m = std::get_if<action::Metadata>(&*tuple->act); m && !metadata) metadata = *m;
    // Stopping here is what spares a new snapshot from reading the older files.
    if (protocol && metadata) break;
  }
  (void)it->Close();
  if (failure) return vexmor::Fail(failure);
  if (protocol && metadata) return std::pair{*protocol, *metadata};
  if (protocol) return vexmor::Fail(err::ActionNotFound("metadata", logSegment_.Version));
  // Also reached when neither action was found, so a log with no usable actions is reported as
  // lacking its protocol.
  return vexmor::Fail(err::ActionNotFound("protocol", logSegment_.Version));
}

Result<std::shared_ptr<snapshotState>> snapshotImp::loadState() {
  std::vector<std::string> names = ReplayFiles(logSegment_);
  // Names begin with the version padded with zeros, so sorting text sorts versions: the checkpoint
  // parts of version 10 come before the commit of version 11. Without this the checkpoint would be
  // replayed after the commits that supersede it.
  std::sort(names.begin(), names.end());
  std::vector<std::optional<action::Action>> actions;
  for (const auto& name : names) {
    if (name.ends_with("json")) {
      auto lines = store_->Read(name);
      if (!lines) return vexmor::Fail(lines.error());
      if (Error e = ReadToEnd(**lines, [&](std::string& line) -> Error {
            auto act = DecodeLine(line);
            if (!act) return act.error();
            actions.push_back(*std::move(act));
            return {};
          })) {
        return vexmor::Fail(e);
      }
    } else if (name.ends_with("parquet")) {
      auto rows = checkpointReader_->Read(name);
      if (!rows) return vexmor::Fail(rows.error());
      if (Error e = ReadToEnd(**rows, [&](std::optional<action::Action>& row) -> Error {
            actions.push_back(std::move(row));
            return {};
          })) {
        return vexmor::Fail(e);
      }
    }
  }
  InMemoryLogReplay replay(storeType_, minFileRetentionTimestamp_);
  iter::SliceIter<std::optional<action::Action>> batch(std::move(actions));
  // Everything goes in as a single batch under the number 0, whatever versions the actions came
  // from; their order in the vector carries the history.
  if (Error e = replay.Append(0, batch)) return vexmor::Fail(e);
  if (!replay.currentProtocolVersion) return vexmor::Fail(err::ActionNotFound("protocl", version_));
  if (!replay.currentMetaData) return vexmor::Fail(err::ActionNotFound("metadata", version_));

  auto state = std::make_shared<snapshotState>();
  for (const auto& [app, txn] : replay.transactions) state->setTransactions.push_back(txn);
  std::vector<action::AddFile> active;
  // Only the mapped values are moved out. The entries stay in the map, so its size is still right
  // for the counts taken below.
  for (auto& [path, add] : replay.activeFiles) active.push_back(std::move(add));
  std::vector<action::RemoveFile> kept;
  for (auto& [path, remove] : replay.tombstones) {
    // The comparison is strict: with a cutoff of 1000, a file deleted at 1000 is dropped and one
    // deleted at 1001 is kept.
    if (remove.DelTimestamp() > minFileRetentionTimestamp_) kept.push_back(std::move(remove));
  }
  state->activeFiles = iter::NewSliceIter(std::move(active));
  state->tombstones = iter::NewSliceIter(std::move(kept));
  state->sizeInBytes = replay.sizeInBytes;
  state->numOfFiles = static_cast<int64_t>(replay.activeFiles.size());
  state->numOfRemoves = static_cast<int64_t>(replay.tombstones.size());
  state->numOfSetTransactions = static_cast<int64_t>(replay.transactions.size());
  return state;
}

Result<int64_t> snapshotImp::EarliestVersion() {
  // Read from the store on each call and not cached, so the answer can change during the life of
  // one snapshot.
  auto meta = LoadMetadataFromFile(*store_);
  if (!meta) return vexmor::Fail(meta.error());
  return *meta ? (*meta)->Version : 0;
}

Result<action::Metadata> snapshotImp::Metadata() {
  auto pm = protocolAndMetadata_.Get();
  if (!pm) return vexmor::Fail(pm.error());
  return pm->second;
}

Result<action::Protocol> snapshotImp::Protocol() {
  auto pm = protocolAndMetadata_.Get();
  if (!pm) return vexmor::Fail(pm.error());
  return pm->first;
}

Result<std::unique_ptr<deltorn::Scan>> snapshotImp::Scan(const types::ExpressionPtr& predicate) {
  // Without a predicate no partition schema is needed, so this path does not touch the metadata.
  if (!predicate) return newScan(replay_, storeType_);
  auto metadata = Metadata();
  if (!metadata) return vexmor::Fail(metadata.error());
  auto partition_schema = metadata->PartitionSchema();
  if (!partition_schema) return vexmor::Fail(partition_schema.error());
  return newFilteredScan(replay_, storeType_, predicate, *std::move(partition_schema));
}

Result<std::vector<action::RemoveFile>> snapshotImp::tombstones() {
  auto state = state_.Get();
  if (!state) return vexmor::Fail(state.error());
  // The lock covers both the null test and the hand-over, so two callers cannot both take the
  // iterator. The state is shared through a pointer, so taking it here takes it for everyone.
  std::lock_guard lock(tombstones_mu_);
  if (!(*state)->tombstones) return std::vector<action::RemoveFile>{};
  return iter::ToSlice(std::move((*state)->tombstones));
}

Result<int64_t> snapshotImp::numOfFiles() {
  auto state = state_.Get();
  if (!state) return vexmor::Fail(state.error());
  return (*state)->numOfFiles;
}

Result<std::vector<action::SetTransaction>> snapshotImp::setTransactions() {
  auto state = state_.Get();
  if (!state) return vexmor::Fail(state.error());
  return (*state)->setTransactions;
}

std::map<std::string, int64_t> snapshotImp::transactions() {
  std::map<std::string, int64_t> out;
  auto state = state_.Get();
  // A failed load is turned into an empty map here; setTransactions returns the error instead.
  if (!state) return out;
  for (const auto& t : (*state)->setTransactions) out[t.AppId] = t.Version;
  return out;
}

Result<std::shared_ptr<snapshotImp>> newSnapshotImp(const std::string& store_type, const std::string& path,
                                                    int64_t version, LogSegment segment,
                                                    int64_t min_file_retention_timestamp, int64_t timestamp,
                                                    store::StorePtr store, CheckpointReaderPtr checkpoint_reader) {
  // The constructor is private and open only to the friend functions, which std::make_shared is
  // not, hence the plain new.
  std::shared_ptr<snapshotImp> s(new snapshotImp(store_type, path, version, std::move(segment),
                                                 min_file_retention_timestamp, timestamp, std::move(store),
                                                 std::move(checkpoint_reader), false));
  // Forces the lazy pair now, so a log without protocol or metadata, or with a protocol that
  // cannot be read, fails here and not in some later call.
  auto pm = s->protocolAndMetadata_.Get();
  if (!pm)
    return vexmor::Fail(errors::Wrap(pm.error(), "fail to get protocol and metadata when initializing snapshots"));
  if (Error e = action::assertProtocolRead(&pm->first)) return vexmor::Fail(e);
  return s;
}

std::shared_ptr<snapshotImp> newInitialSnapshotImp(const std::string& store_type, const std::string& path,
                                                   store::StorePtr store, CheckpointReaderPtr checkpoint_reader) {
  // Version stays -1 and CheckpointVersion absent. A later update therefore lists from version 0,
  // and any segment with a real version compares as different from this one.
  LogSegment segment;
  segment.LogPath = path;
  return std::shared_ptr<snapshotImp>(new snapshotImp(store_type, path, -1, std::move(segment), -1, -1,
                                                      std::move(store), std::move(checkpoint_reader), true));
}

}  // namespace deltorn
