/*
 * Opens a Delta table's log and serves snapshots, commit infos, changes and transactions from it.
 * ForTableWithMux builds the log store first and hands it, with one shared mutex, to the parts
 * that need them; most calls then go on to the snapshot reader or the history. Changes does its
 * own work: it lists the log directory, gathers commit and checkpoint files, picks at most one
 * checkpoint and places it among the commits. The entries it returns hold only versions and file
 * names, and read their files when asked for actions.
 */
#include "deltorn/log.h"

#include <functional>
#include <map>
#include <mutex>

#include <fmt/format.h>

#include "deltorn/checkpoint_meta.h"
#include "deltorn/checkpoints.h"
#include "deltorn/errno/errno.h"
#include "deltorn/history.h"
#include "deltorn/internal/util/filenames/filenames.h"
#include "deltorn/snapshot_reader.h"

namespace deltorn {

namespace errors = vexmor::errors;
namespace filenames = internal::util::filenames;

namespace {

// Drains the iterator, skipping empty entries before adjust sees them, and closes it at the end
// and on failure alike. A failure discards the actions gathered so far.
Result<std::vector<action::Action>> Collect(iter::Iter<std::optional<action::Action>>& it,
                                            const std::function<void(action::Action&)>& adjust) {
  std::vector<action::Action> out;
  for (;;) {
    auto next = it.Next();
    if (!next) {
      (void)it.Close();
      if (iter::IsEOF(next.error())) return out;
      return vexmor::Fail(next.error());
    }
    if (!*next) continue;
    if (adjust) adjust(**next);
    out.push_back(std::move(**next));
  }
}

// A commit file known by its path alone. ActionIter decodes a line when it is asked for, so a bad
// line surfaces midway; Actions decodes the whole file first and returns either all of it or an
// error.
class MemOptimizedVersionLog final : public VersionLog {
 public:
  MemOptimizedVersionLog(int64_t version, std::string path, store::StorePtr store)
      : version_(version), path_(std::move(path)), store_(std::move(store)) {}
  Result<iter::IterPtr<std::optional<action::Action>>> ActionIter() override {
    auto lines = store_->Read(path_);
    if (!lines) return vexmor::Fail(lines.error());
    return iter::IterPtr<std::optional<action::Action>>(
        std::make_unique<iter::MapIter<std::string, std::optional<action::Action>>>(
            *std::move(lines), [](const std::string& line) { return action::FromJson(line); }));
  }
  Result<std::vector<action::Action>> Actions() override {
    auto lines = store_->Read(path_);
    if (!lines) return vexmor::Fail(lines.error());
    // Map leaves the iterator open, so it is closed here before the outcome is looked at, on
    // success and failure alike.
    auto decoded = iter::Map(**lines, [](const std::string& line) { return action::FromJson(line); });
    (void)(*lines)->Close();
    if (!decoded) return vexmor::Fail(decoded.error());
    std::vector<action::Action> out;
    for (auto& a : *decoded) {
      if (a) out.push_back(std::move(*a));
    }
    return out;
  }
  int64_t Version() const override { return version_; }

 private:
  const int64_t version_;
  const std::string path_;
  const store::StorePtr store_;
};

// The actions of a checkpoint's part files one after the other, each part opened when reached.
class CheckpointPartsIter final : public iter::Iter<std::optional<action::Action>> {
 public:
  CheckpointPartsIter(std::vector<std::string> parts, CheckpointReaderPtr cr)
      : parts_(std::move(parts)), cr_(std::move(cr)) {}
  // Close resets the part, so running it again from here after an explicit Close does nothing.
  ~CheckpointPartsIter() override { (void)Close(); }
  Error Close() override {
    if (!part_) return {};
    Error e = part_->Close();
    part_.reset();
    return e;
  }
  // Loops rather than returning at the end of a part, so a part without actions is stepped over:
  // parts of 2, 0 and 3 entries give five results and then ErrEOF. Only the end of a part moves
  // on; any other failure goes to the caller.
  Result<std::optional<action::Action>> Next() override {
    for (;;) {
      if (!part_) {
        if (next_ >= parts_.size()) return vexmor::Fail(iter::ErrEOF);
        auto opened = cr_->Read(parts_[next_++]);
        if (!opened) return vexmor::Fail(opened.error());
        part_ = *std::move(opened);
      }
      auto action = part_->Next();
      if (action || !iter::IsEOF(action.error())) return action;
      // Besides releasing the finished part, this clears part_, which is what makes the next turn
      // open the following file.
      if (Error e = Close()) return vexmor::Fail(e);
    }
  }

 private:
  const std::vector<std::string> parts_;
  const CheckpointReaderPtr cr_;
  iter::IterPtr<std::optional<action::Action>> part_;  // the part being read, if any
  size_t next_ = 0;                                    // next part of parts_ to open
};

// One checkpoint: its single file, or every part of a multi-part checkpoint in part order.
class MemOptimizedCheckpoint final : public VersionLog {
 public:
  MemOptimizedCheckpoint(int64_t version, std::vector<std::string> parts, CheckpointReaderPtr cr)
      : version_(version), parts_(std::move(parts)), cr_(std::move(cr)) {}
  Result<iter::IterPtr<std::optional<action::Action>>> ActionIter() override {
    if (parts_.size() == 1) return cr_->Read(parts_.front());
    return iter::IterPtr<std::optional<action::Action>>(std::make_unique<CheckpointPartsIter>(parts_, cr_));
  }
  Result<std::vector<action::Action>> Actions() override {
    // Serves a single file as well, as a list of one part.
    CheckpointPartsIter it(parts_, cr_);
    // Absent maps and lists show as {} and [] in the JSON form, as a commit file writes them.
    return Collect(it, [](action::Action& a) {
      if (auto* m = std::get_if<action::Metadata>(&a)) {
        if (!m->Configuration) m->Configuration = action::StringMap{};
        if (!m->PartitionColumns) m->PartitionColumns = std::vector<std::string>{};
        if (!m->Format.Options) m->Format.Options = action::StringMap{};
      }
    });
  }
  int64_t Version() const override { return -version_; }

 private:
  const int64_t version_;
  const std::vector<std::string> parts_;
  const CheckpointReaderPtr cr_;
};

// A checkpoint file met while walking a listing, and how many commit files came before it.
struct ListedCheckpoint {
  std::string name;
  // Doubles as the index at which the checkpoint is inserted into the list of commits.
  size_t commits_before = 0;
};

// The checkpoint that Changes starts from, with the files it needs in part order, or none. The
// start version's own checkpoint comes first and must be complete: the versions before the start
// are only in it. Without one, the oldest complete checkpoint after the start stands in; parts of
// an unfinished checkpoint write are passed over there.
Result<std::optional<std::pair<CheckpointInstance, size_t>>> ChooseCheckpoint(
    int64_t start, const std::vector<ListedCheckpoint>& listed) {
  // The ordered map walks versions upwards, so the first complete checkpoint found is the oldest.
  // Its pointers refer into listed, which must stay unchanged meanwhile.
  std::map<int64_t, std::vector<const ListedCheckpoint*>> by_version;
  for (const auto& c : listed) by_version[filenames::CheckpointVersion(c.name)].push_back(&c);
  for (const auto& [version, files] : by_version) {
    std::vector<CheckpointInstance> instances;
    for (const auto* f : files) instances.push_back(FromPath(f->name));
    auto complete = GetLatestCompleteCheckpointFromList(instances, {version, std::nullopt});
    // The first listed file of the version gives the position, whichever parts follow it.
    if (complete) return std::optional(std::pair{*complete, files.front()->commits_before});
    // With start 10, an incomplete checkpoint at 10 fails the call, while an incomplete one at 12
    // is passed over and a complete one at 20 is taken.
    if (version == start) return vexmor::Fail(err::MissingPartFile(start));
  }
  return std::optional<std::pair<CheckpointInstance, size_t>>();
}

// Fields are public because ForTableWithMux fills them one by one after construction; the methods
// rely on all of them being set.
class logImpl final : public Log {
 public:
  std::string dataPath;
  std::string logPath;
  std::shared_ptr<Clock> clock;
  store::StorePtr store;
  // One mutex shared with the snapshot reader and every transaction started here. It is not
  // recursive, so code running under it must not lock it again.
  std::shared_ptr<std::mutex> deltaLogLock;
  std::shared_ptr<historyManager> history;
  std::shared_ptr<SnapshotReader> snapshotReader;
  CheckpointReaderPtr checkpointReader;
  CheckpointWriter checkpointWriter;

  std::shared_ptr<deltorn::Snapshot> Snapshot() const override { return snapshotReader->currentSnapshot(); }
  Result<std::shared_ptr<deltorn::Snapshot>> Update() override { return Widen(snapshotReader->update()); }
  Result<std::shared_ptr<deltorn::Snapshot>> SnapshotForVersionAsOf(int64_t version) override {
    return Widen(snapshotReader->getSnapshotForVersionAsOf(version));
  }
  Result<std::shared_ptr<deltorn::Snapshot>> SnapshotForTimestampAsOf(int64_t timestamp) override {
    return Widen(snapshotReader->getSnapshotForTimestampAsOf(timestamp));
  }
  std::string Path() const override { return dataPath; }
  // A negative snapshot version stands for a table without a log; the timestamp lookups below test
  // the same.
  bool TableExists() const override { return snapshotReader->currentSnapshot()->Version() >= 0; }

  // The version is checked first, so that a missing one fails with that check's error and not with
  // a failed file read.
  Result<action::CommitInfo> CommitInfoAt(int64_t version) override {
    if (Error e = history->checkVersionExists(version, *snapshotReader)) return vexmor::Fail(e);
    return history->getCommitInfo(version);
  }

  Result<std::unique_ptr<OptimisticTransaction>> StartTransaction() override {
    std::shared_ptr<snapshotImp> snapshot;
    {
      // Held only for the refresh. The transaction is built after the release and gets the same
      // mutex for its own use.
      std::lock_guard lock(*deltaLogLock);
      auto latest = snapshotReader->updateInternal();
      if (!latest) return vexmor::Fail(latest.error());
      snapshot = *std::move(latest);
    }
    return newOptimisticTransaction(
        {snapshot, snapshotReader, clock, {}, deltaLogLock, store, logPath, checkpointWriter});
  }

  Result<int64_t> VersionBeforeOrAtTimestamp(int64_t timestamp) override {
    if (snapshotReader->currentSnapshot()->Version() < 0) return -1;
    auto c = history->getActiveCommitAtTime(*snapshotReader, timestamp, true, false, false);
    if (!c) return vexmor::Fail(c.error());
    return c->version;
  }

  Result<int64_t> VersionAtOrAfterTimestamp(int64_t timestamp) override {
    if (snapshotReader->currentSnapshot()->Version() < 0) return -1;
    auto c = history->getActiveCommitAtTime(*snapshotReader, timestamp, false, false, true);
    if (!c) return vexmor::Fail(c.error());
    // The lookup may return a commit older than the timestamp, and then the next version is the
    // answer: version 3 at 1000 for timestamp 1500 gives 4. If that commit is the latest, the
    // result is a version not yet written.
    return c->timestamp < timestamp ? c->version + 1 : c->version;
  }

  Result<iter::IterPtr<VersionLogPtr>> Changes(int64_t start, bool fail_on_data_loss) override {
    if (start < 0) return vexmor::Fail(err::Wrap(err::ErrIllegalArgument, "invalid startVersion"));
    // Cleared when the checkpoint prefix cannot be listed and the listing starts at the commit
    // file instead; checkpoint files met after that are ignored.
    bool may_take_checkpoint = true;
    // From the start version's checkpoint prefix, so that every part of a multi-part checkpoint
    // of the start version is listed too, not only a single-part one.
    auto listing = store->ListFrom(fmt::format("{}{:020d}.checkpoint", store->Root(), start));
    if (!listing) {
      listing = store->ListFrom(filenames::DeltaFile(store->Root(), start));
      if (!listing) return vexmor::Fail(listing.error());
      may_take_checkpoint = false;
    }
    std::vector<VersionLogPtr> logs;
    std::vector<ListedCheckpoint> checkpoints;
    // The version the next commit file must have under fail_on_data_loss. From start 5, files 5
    // and 7 fail at 7, where 6 is expected; without the flag both are kept and the gap stays. The
    // first commit file must be the start version itself.
    int64_t expected = start;
    Error failure;
    for (;;) {
      auto next = (*listing)->Next();
      if (!next) {
        // A listing that broke off is not the end of the log: the versions after it would be lost.
        if (!iter::IsEOF(next.error())) failure = errors::Wrap(next.error(), "list the log directory");
        break;
      }
      const std::string& name = next->Path();
      if (filenames::IsCheckpointFile(name)) {
        // An empty checkpoint file is a write that never finished, as the snapshot reader sees it.
        if (may_take_checkpoint && next->Size() > 0) checkpoints.push_back({name, logs.size()});
      } else if (filenames::IsDeltaFile(name)) {
        // Taken from the file name, so no commit file is opened while listing.
        const int64_t version = filenames::DeltaVersion(name);
        if (fail_on_data_loss && version != expected) {
          failure = err::Wrap(err::ErrIllegalState, "fail on data loss");
          break;
        }
        expected = version + 1;
        logs.push_back(std::make_shared<MemOptimizedVersionLog>(version, name, store));
      }
    }
    (void)(*listing)->Close();
    // Checked only after the listing is closed, so both ways of leaving the loop release it.
    if (failure) return vexmor::Fail(failure);
    auto chosen = ChooseCheckpoint(start, checkpoints);
    if (!chosen) return vexmor::Fail(chosen.error());
    if (*chosen) {
      const auto& [instance, position] = **chosen;
      auto parts = instance.GetCorrespondingFiles(store->Root());
      if (!parts) return vexmor::Fail(parts.error());
      // Checkpoint names sort before the commit file of their version, so the checkpoint lands
      // just ahead of that commit. From start 10 with a checkpoint at 12, two commits came before
      // it and the order is 10, 11, checkpoint 12, 12. The start version's own checkpoint goes to
      // the front.
      logs.insert(logs.begin() + static_cast<std::ptrdiff_t>(position),
                  std::make_shared<MemOptimizedCheckpoint>(instance.Version, *std::move(parts), checkpointReader));
    }
    return iter::NewSliceIter(std::move(logs));
  }

 private:
  // Passes a failure on unchanged and otherwise rewraps the pointer as one to the public base,
  // still sharing ownership.
  static Result<std::shared_ptr<deltorn::Snapshot>> Widen(Result<std::shared_ptr<snapshotImp>> s) {
    if (!s) return vexmor::Fail(s.error());
    return std::shared_ptr<deltorn::Snapshot>(*std::move(s));
  }
};

}  // namespace

// Each step that can fail returns at once, so a caller never gets a partly built handle. The order
// matters: the history and the snapshot reader are given copies of the pointers set before them,
// and setting a field later would not reach them.
Result<std::shared_ptr<Log>> ForTableWithMux(const std::string& path, const std::string& store_type,
                                             std::shared_ptr<Clock> clock, blob::URLMux* mux) {
  auto log = std::make_shared<logImpl>();
  log->dataPath = path;
  log->logPath = (path.ends_with('/') ? path.substr(0, path.size() - 1) : path) + "/_delta_log/";
  log->clock = std::move(clock);
  log->deltaLogLock = std::make_shared<std::mutex>();
  auto store = store::New(log->logPath, mux);
  if (!store) return vexmor::Fail(store.error());
  log->store = *std::move(store);
  auto reader = newCheckpointReader(log->logPath, mux);
  if (!reader) return vexmor::Fail(reader.error());
  log->checkpointReader = *std::move(reader);
  // The table's own mux, so that a scheme registered only there (the product's) is checkpointed too.
  log->checkpointWriter = [mux](const std::string& log_path, store::Store& store, snapshotImp& snapshot) {
    return writeCheckpoint(log_path, store, snapshot, mux);
  };
  log->history = std::make_shared<historyManager>(log->store);
  // store_type goes only to the snapshot reader and plays no part in choosing the log store. The
  // clock is passed from the field, since the parameter was moved from above.
  auto snapshots =
      newSnapshotReader(store_type, log->checkpointReader, log->store, log->clock, log->history, log->deltaLogLock);
  if (!snapshots) return vexmor::Fail(snapshots.error());
  log->snapshotReader = *std::move(snapshots);
  return std::shared_ptr<Log>(std::move(log));
}

}  // namespace deltorn
