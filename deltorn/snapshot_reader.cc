/*
 * Decides which log files make up a table version and keeps the current snapshot up to date. Each
 * request lists the log directory from a known checkpoint, reduces the listing to a segment of one
 * complete checkpoint plus later commits, or of all commits, and builds a snapshot from it.
 * Updates run under a mutex and replace the current snapshot only after the new one has been
 * built; requests for an older version or time return their own snapshot and leave the current one
 * alone. A log with no files gives the initial snapshot, while other failures are passed on.
 */
#include "deltorn/snapshot_reader.h"

#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "deltorn/checkpoint_meta.h"
#include "deltorn/errno/errno.h"
#include "deltorn/internal/util/filenames/filenames.h"
#include "deltorn/internal/util/util.h"
#include "deltorn/table_config.h"

namespace deltorn {

namespace errors = vexmor::errors;
namespace filenames = internal::util::filenames;

namespace {
int64_t Millis(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}
}  // namespace

// The checkpoints are the first list and the commits the second, the reverse of the order in the
// name. Whatever is not a checkpoint counts as a commit, so callers must filter out other files
// beforehand.
std::pair<std::vector<store::FileMeta>, std::vector<store::FileMeta>> splitDeltaAndCheckpoint(
    const std::vector<store::FileMeta>& files) {
  std::pair<std::vector<store::FileMeta>, std::vector<store::FileMeta>> out;
  for (const auto& f : files) (filenames::IsCheckpointFile(f.Path()) ? out.first : out.second).push_back(f);
  return out;
}

// Requires exactly 0, 1, 2 and so on. {0, 1, 3} fails at index 2 and {1, 2} at index 0, while an
// empty list passes, so callers must test for that themselves.
Error verifyDeltaVersions(const std::vector<int64_t>& versions) {
  for (size_t i = 0; i < versions.size(); ++i) {
    if (versions[i] != static_cast<int64_t>(i)) return err::Wrap(err::DeltaVersionNotContinuous(versions), "");
  }
  return {};
}

Result<std::shared_ptr<SnapshotReader>> newSnapshotReader(std::string store_type, CheckpointReaderPtr checkpoint_reader,
                                                          store::StorePtr store, std::shared_ptr<Clock> clock,
                                                          std::shared_ptr<historyManager> history,
                                                          std::shared_ptr<std::mutex> mu) {
  std::shared_ptr<SnapshotReader> r(new SnapshotReader());
  r->logStore_ = std::move(store);
  r->config_.StoreType = std::move(store_type);
  r->checkpointReader_ = std::move(checkpoint_reader);
  r->clock_ = std::move(clock);
  r->history_ = std::move(history);
  r->mu_ = std::move(mu);
  // Needs the fields set above: it lists the store and reads the clock. There is no current
  // snapshot yet, so the retention time is taken from an empty Metadata.
  auto first = r->getSnapshotAtInit();
  if (!first) return vexmor::Fail(first.error());
  r->currentSnapshot_.store(*std::move(first));
  return r;
}

std::shared_ptr<snapshotImp> SnapshotReader::initialSnapshot() const {
  return newInitialSnapshotImp(config_.StoreType, logStore_->Root(), logStore_, checkpointReader_);
}

Result<std::shared_ptr<snapshotImp>> SnapshotReader::getSnapshotAtInit() {
  auto last = LoadMetadataFromFile(*logStore_);
  if (!last) return vexmor::Fail(errors::Wrap(last.error(), "last checkpoint"));
  std::optional<int64_t> start;
  // The recorded checkpoint only tells where to start listing; newer files are still picked up.
  if (*last) start = (*last)->Version;
  auto segment = getLogSegmentForVersion(start, std::nullopt);
  if (!segment) {
    // Only this error means a table without a log. Treating another failure the same way would
    // make an existing table look empty.
    if (errors::Is(segment.error(), err::ErrFileNotFound)) return initialSnapshot();
    return vexmor::Fail(segment.error());
  }
  // Taken before the call because the segment is moved into it, and the order in which arguments
  // are evaluated is not fixed.
  const int64_t last_commit = Millis(segment->LastCommitTimestamp);
  return createSnapshot(*std::move(segment), last_commit);
}

Result<std::shared_ptr<snapshotImp>> SnapshotReader::update() {
  // std::mutex is not recursive, so code that already holds mu_ has to call updateInternal
  // instead.
  std::lock_guard lock(*mu_);
  return updateInternal();
}

Result<int64_t> SnapshotReader::updateVersion() {
  auto s = update();
  if (!s) return vexmor::Fail(s.error());
  return (*s)->Version();
}

Result<std::shared_ptr<snapshotImp>> SnapshotReader::updateInternal() {
  auto current = currentSnapshot();
  auto segment = getLogSegmentForVersion(current->logSegment().CheckpointVersion, std::nullopt);
  if (!segment) {
    if (errors::Is(segment.error(), err::ErrFileNotFound)) {
      internal::util::Logf("No delta log found for the Delta table at " + logStore_->Root());
      auto empty = initialSnapshot();
      // A log that has disappeared also replaces the current snapshot, so readers do not keep
      // seeing the old files.
      currentSnapshot_.store(empty);
      return empty;
    }
    return vexmor::Fail(segment.error());
  }
  // Returning the same object keeps the state it has already loaded; a new snapshot would have to
  // read the log again.
  if (segment->equal(&current->logSegment())) return current;
  const int64_t last_commit = Millis(segment->LastCommitTimestamp);
  auto fresh = createSnapshot(*std::move(segment), last_commit);
  // On failure the previous snapshot stays current.
  if (!fresh) return fresh;
  currentSnapshot_.store(*fresh);
  return fresh;
}

Result<std::shared_ptr<snapshotImp>> SnapshotReader::getSnapshotForVersionAsOf(int64_t version) {
  if (Error e = history_->checkVersionExists(version, *this)) return vexmor::Fail(e);
  return getSnapshotAt(version);
}

Result<std::shared_ptr<snapshotImp>> SnapshotReader::getSnapshotForTimestampAsOf(int64_t timestamp) {
  // The time is first resolved to a commit, and the snapshot is then the one of that commit's
  // version.
  auto c = history_->getActiveCommitAtTime(*this, timestamp, false, true, false);
  if (!c) return vexmor::Fail(c.error());
  return getSnapshotAt(c->version);
}

Result<std::shared_ptr<snapshotImp>> SnapshotReader::getSnapshotAt(int64_t version) {
  auto current = currentSnapshot();
  if (current->Version() == version) return current;
  // A nearby checkpoint shortens the listing. When none is found the listing starts at version 0,
  // and the commits must then reach back to the first one.
  auto checkpoint = FindLastCompleteCheckpoint(*logStore_, {version, std::nullopt});
  if (!checkpoint) return vexmor::Fail(checkpoint.error());
  std::optional<int64_t> start;
  if (*checkpoint) start = (*checkpoint)->Version;
  auto segment = getLogSegmentForVersion(start, version);
  if (!segment) return vexmor::Fail(segment.error());
  const int64_t last_commit = Millis(segment->LastCommitTimestamp);
  return createSnapshot(*std::move(segment), last_commit);
}

Result<int64_t> SnapshotReader::getMinFileRetentionTimestamp() {
  action::Metadata metadata;
  // Null only while the reader is being constructed. Otherwise the current snapshot's metadata
  // sets the retention, also when the snapshot being built is of an older version.
  if (auto current = currentSnapshot()) {
    auto m = current->Metadata();
    if (!m) return vexmor::Fail(m.error());
    metadata = *std::move(m);
  }
  auto retention = DeletedFileRetentionDuration.fromMetadata(metadata);
  if (!retention) return vexmor::Fail(retention.error());
  // The retention is counted in nanoseconds and the clock in milliseconds. Seven days are
  // 604,800,000,000,000 ns, which gives 604,800,000 ms to subtract.
  return clock_->NowInMillis() - retention->count() / 1'000'000;
}

Result<std::shared_ptr<snapshotImp>> SnapshotReader::createSnapshot(LogSegment segment, int64_t last_commit_timestamp) {
  auto retention = getMinFileRetentionTimestamp();
  if (!retention) return vexmor::Fail(retention.error());
  // Copied out first, since the same call below moves the segment.
  const int64_t version = segment.Version;
  return newSnapshotImp(config_.StoreType, logStore_->Root(), version, std::move(segment), *retention,
                        last_commit_timestamp, logStore_, checkpointReader_);
}

Result<LogSegment> SnapshotReader::getLogSegmentForVersion(std::optional<int64_t> start_checkpoint,
                                                           std::optional<int64_t> version_to_load) {
  // For start 10 the listing begins at 00000000000000000010.checkpoint. That sorts before the
  // checkpoint's own files and before the .json commit of version 10, so both are included and
  // older versions are left out.
  auto listing =
      logStore_->ListFrom(fmt::format("{}{:020d}.checkpoint", logStore_->Root(), start_checkpoint.value_or(0)));
  if (!listing) return vexmor::Fail(listing.error());
  std::vector<store::FileMeta> kept;
  Error failure;
  for (;;) {
    auto next = (*listing)->Next();
    if (!next) {
      // Only the listing's end ends the segment: a page that failed to load would leave out the
      // newest commits, and the snapshot would silently go back in time or come out empty.
      if (!iter::IsEOF(next.error())) failure = errors::Wrap(next.error(), "list the log directory");
      break;
    }
    const std::string& name = next->Path();
    const bool checkpoint = filenames::IsCheckpointFile(name);
    if (!checkpoint && !filenames::IsDeltaFile(name)) continue;
    // An empty checkpoint file holds no actions, so it must not make a checkpoint look complete.
    if (checkpoint && next->Size() == 0) continue;
    auto version = filenames::GetFileVersion(name);
    if (!version) {
      failure = version.error();
      break;
    }
    // Relies on the listing being in name order, and so in version order: the first file beyond
    // the wanted version ends the walk.
    if (version_to_load && *version > *version_to_load) break;
    kept.push_back(*std::move(next));
  }
  (void)(*listing)->Close();
  if (failure) return vexmor::Fail(failure);

  if (kept.empty()) {
    // This error is the one getSnapshotAtInit and updateInternal turn into an initial snapshot, so
    // it is given only after a listing from version 0 found nothing.
    if (!start_checkpoint) {
      return vexmor::Fail(err::Wrap(err::ErrFileNotFound, "no files found in the log dir " + logStore_->Root()));
    }
    // The start checkpoint may be gone, so the listing is repeated from version 0. The start is
    // now absent, so this recurses at most once.
    return getLogSegmentForVersion(std::nullopt, version_to_load);
  }
  auto [checkpoint_files, deltas] = splitDeltaAndCheckpoint(kept);
  std::vector<CheckpointInstance> instances;
  for (const auto& f : checkpoint_files) instances.push_back(FromPath(f.Path()));
  const CheckpointInstance bound =
      version_to_load ? CheckpointInstance{*version_to_load, std::nullopt} : MaxCheckpointInstance;
  auto chosen = GetLatestCompleteCheckpointFromList(instances, bound);

  LogSegment segment;
  segment.LogPath = logStore_->Root();
  // Example: with checkpoint 10 and commits 10, 11 and 12, Deltas holds 11 and 12 and the
  // segment's version is 12. If commit 11 were missing, the first delta would be 12 instead of 11
  // and the load would fail.
  if (chosen) {
    const int64_t c = chosen->Version;
    for (const auto& d : deltas) {
      if (filenames::DeltaVersion(d.Path()) > c) segment.Deltas.push_back(d);
    }
    if (!segment.Deltas.empty()) {
      if (filenames::DeltaVersion(segment.Deltas.front().Path()) != c + 1) {
        return vexmor::Fail(err::Wrap(err::ErrIllegalArgument, "did not get the first delta to compute snapshot"));
      }
      if (version_to_load && filenames::DeltaVersion(segment.Deltas.back().Path()) != *version_to_load) {
        return vexmor::Fail(err::Wrap(err::ErrIllegalArgument, "did not get the last delta to compute snapshot"));
      }
    }
    segment.Version = segment.Deltas.empty() ? c : filenames::DeltaVersion(segment.Deltas.back().Path());
    auto required = chosen->GetCorrespondingFiles(logStore_->Root());
    if (!required) return vexmor::Fail(required.error());
    const std::set<std::string> names(required->begin(), required->end());
    // The listing can also hold files of other checkpoints, so only the parts of the chosen one
    // are kept. The count check below then fails the load if a part was not listed.
    for (const auto& f : checkpoint_files) {
      if (names.contains(f.Path())) segment.Checkpoints.push_back(f);
    }
    if (segment.Checkpoints.size() != required->size()) {
      return vexmor::Fail(errors::New("failed in getting the file information"));
    }
    segment.CheckpointVersion = c;
    if (deltas.empty()) {
      // A checkpoint with no commit file of its version or later: nothing tells the version's
      // time, and a consistent log always has that commit file.
      return vexmor::Fail(err::Wrap(err::ErrIllegalState, fmt::format("no commit file found for checkpoint {}", c)));
    }
    // Uses all listed commits, not just those after the checkpoint. When version 10 is both the
    // checkpoint and the newest commit, Deltas is empty and the time comes from commit 10.
    segment.LastCommitTimestamp = deltas.back().TimeModified();
    return segment;
  }
  // Commits before the start were not listed, so without a complete checkpoint the version cannot
  // be rebuilt from this listing.
  if (start_checkpoint) return vexmor::Fail(err::MissingPartFile(*start_checkpoint));
  std::vector<int64_t> versions;
  for (const auto& d : deltas) versions.push_back(filenames::DeltaVersion(d.Path()));
  if (Error e = verifyDeltaVersions(versions)) return vexmor::Fail(e);
  // Reached when the listing held only parts of incomplete checkpoints. The test must precede the
  // back() calls below, which are undefined on an empty vector, and its error differs from the one
  // for an empty log.
  if (deltas.empty()) {
    return vexmor::Fail(err::Wrap(err::ErrIllegalState, "no commit file and no complete checkpoint found"));
  }
  segment.Deltas = deltas;
  segment.Version = versions.back();
  segment.LastCommitTimestamp = deltas.back().TimeModified();
  return segment;
}

}  // namespace deltorn
