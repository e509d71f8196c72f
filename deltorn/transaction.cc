/*
 * Records what a transaction reads and stages, then turns its actions into one new version of the
 * log. Commit drains the iterator, has prepareCommit check and complete the list, puts a
 * CommitInfo in front and passes it to commitLoop. When the wanted version is taken,
 * checkForConflicts compares the commits in between with the recorded reads and names the next
 * version to try. Reads must be recorded before Commit, because the conflict check and the blind
 * append flag see only what the read methods stored. After a successful write, postCommit marks
 * the object as used and may write a checkpoint.
 */
#include "deltorn/transaction.h"

#include <set>

#include <fmt/format.h>

#include "deltorn/conflict_checker.h"
#include "deltorn/errno/errno.h"
#include "deltorn/internal/util/filenames/filenames.h"
#include "deltorn/internal/util/path/path.h"
#include "deltorn/internal/util/util.h"
#include "deltorn/table_config.h"
#include "deltorn/types/schema_checks.h"

namespace deltorn {

namespace errors = vexmor::errors;

namespace {

// Counts only writes that found their version taken; commitLoop gives up at collision 10,000,001.
constexpr int64_t kMaxCommitAttempts = 10'000'000;

// Actions that are not file actions, such as Metadata or Protocol, count as no data change, so a
// commit made only of them runs at SnapshotIsolation.
bool DataChanged(const action::Action& a) {
  if (const auto* add = std::get_if<action::AddFile>(&a)) return add->DataChange;
  if (const auto* remove = std::get_if<action::RemoveFile>(&a)) return remove->DataChange;
  if (const auto* cdc = std::get_if<action::AddCDCFile>(&a)) return cdc->DataChange;
  return false;
}

// The later action wins when there are several; null means there is none. The pointer refers into
// the vector, so it must not be used after an insert, and prepareCommit calls this again after
// changing its list.
template <typename T>
const T* Last(const std::vector<action::Action>& actions) {
  const T* out = nullptr;
  for (const auto& a : actions) {
    if (const auto* t = std::get_if<T>(&a)) out = t;
  }
  return out;
}

// Partition columns must be top-level fields, matched by exact name, and must leave a column for
// data. With fields p and v, {p} passes, {x} is reported as missing and {p, v} fails because 2
// equals 2.
Error checkPartitionColumns(const std::vector<std::string>& partition_columns, const types::StructType& schema) {
  const auto names = schema.FieldNames();
  const std::set<std::string> fields(names.begin(), names.end());
  std::vector<std::string> missing;
  for (const auto& c : partition_columns) {
    if (!fields.contains(c)) missing.push_back(c);
  }
  if (!missing.empty()) {
    auto json = types::ToJSON(std::make_shared<types::StructType>(schema));
    // A schema that cannot be turned into JSON only shortens the message; the missing columns are
    // still reported.
    return err::PartitionColumnsNotFoundError(missing, json ? *json : "");
  }
  if (partition_columns.size() == fields.size()) {
    return err::Wrap(err::ErrDeltaStandalone,
                     "Data written into Delta needs to contain at least one non-partitioned column");
  }
  return {};
}

// Checks run from the schema to the properties, and the first failure is returned. Partition
// column names get a pass of their own so that a bad one is reported as an invalid partition
// column and not as a bad data column.
Error verifyNewMetadata(const action::Metadata& m) {
  auto schema = m.Schema();
  if (!schema) return schema.error();
  if (Error e = types::CheckColumnNameDuplication(**schema, "in the metadata update")) return e;
  auto data_schema = m.DataSchema();
  if (!data_schema) return data_schema.error();
  static const types::parquetSchemaConverter converter;
  if (Error e = converter.checkFieldNames(types::ExplodeNestedFieldNames(**data_schema))) return e;
  if (Error e = converter.checkFieldNames(m.PartitionColumns.value_or(std::vector<std::string>{}))) {
    return err::InvalidPartitionColumn(e);
  }
  return action::CheckMetadataProtocolProperties(m);
}

// One object serves one successful commit. Its own fields are not guarded: the table's lock is
// taken only in commitLoop, which is why callers must not share a transaction between threads.
class optimisticTransactionImp final : public OptimisticTransaction {
 public:
  explicit optimisticTransactionImp(TransactionDeps deps) : d_(std::move(deps)) {}

  // Walks the scan's files to the end before returning, so the cost grows with the number of
  // matching files. When the walk fails midway, the predicate and the files seen so far stay
  // recorded.
  Result<std::unique_ptr<Scan>> MarkFilesAsRead(const types::ExpressionPtr& predicate) override {
    auto scan = d_.snapshot->Scan(predicate);
    if (!scan) return scan;
    auto files = (*scan)->Files();
    if (!files) return vexmor::Fail(files.error());
    // The pushed predicate can be null; then only the files count as read.
    if (auto pushed = (*scan)->PushedPredicate()) readPredicates_.push_back(pushed);
    Error failure;
    for (;;) {
      auto f = (*files)->Next();
      if (!f) {
        // The iterator reports its end as an EOF error, so only a different error is a failure.
        // Either way the iterator is closed before the result is returned.
        if (!iter::IsEOF(f.error())) failure = f.error();
        break;
      }
      readFiles_.push_back(*std::move(f));
    }
    (void)(*files)->Close();
    if (failure) return vexmor::Fail(failure);
    return scan;
  }

  void ReadWholeTable() override {
    // A predicate that is true for every file makes readPredicates_ non-empty, which also keeps
    // the commit from being marked as a blind append.
    readPredicates_.push_back(std::make_shared<types::Literal>(types::Value(true), types::PrimitiveByName("boolean")));
    readTheWholeTable_ = true;
  }

  int64_t TxnVersion(const std::string& app_id) override {
    // The id is recorded even when the snapshot has no entry for it, so the conflict check learns
    // of an answer of -1 too.
    readTxn_.push_back(app_id);
    const auto txns = d_.snapshot->transactions();
    auto it = txns.find(app_id);
    return it == txns.end() ? -1 : it->second;
  }

  Result<action::Metadata> Metadata() override {
    if (newMetadata_) return *newMetadata_;
    return d_.snapshot->Metadata();
  }

  // Nothing is staged until every check has passed, so after an error the transaction still has
  // its earlier metadata and another change can be tried.
  Error UpdateMetadata(action::Metadata m) override {
    if (newMetadata_) {
      if (newMetadata_->Equals(m)) return {};
      return errors::New("cannot change the metadata more than once in a transaction");
    }
    if (d_.snapshot->Version() == -1) {
      action::StringMap config = m.Configuration.value_or(action::StringMap{});
      // Defaults apply only while the table has no version. emplace keeps existing keys, so a
      // given value wins: {a=1} with defaults a=2 and b=3 becomes {a=1, b=3}. The map is set even
      // when empty.
      for (const auto& [k, v] : d_.configurations) config.emplace(k, v);
      m.Configuration = std::move(config);
    }
    auto read = d_.snapshot->Metadata();
    if (!read) return read.error();
    auto schema = m.Schema();
    if (!schema) return schema.error();
    // The schema texts are compared, so one that differs only in spacing counts as changed and
    // goes through traverseColumns.
    if (m.SchemaString != read->SchemaString) {
      if (Error e = types::traverseColumns({}, *schema)) return e;
    }
    if (Error e = verifyNewMetadata(m)) return e;
    if (Error e = checkPartitionColumns(m.PartitionColumns.value_or(std::vector<std::string>{}), **schema)) return e;
    newMetadata_ = std::move(m);
    return {};
  }

  // No commit file is written until the whole iterator has been read and prepareCommit has
  // accepted the list. The actions are held in memory because each retry writes the same ones
  // again.
  Result<CommitResult> Commit(iter::IterPtr<action::Action> actions, const op::Operation& operation,
                              const std::string& engine_info) override {
    std::vector<action::Action> kept;
    Error failure;
    for (;;) {
      auto a = actions->Next();
      if (!a) {
        if (!iter::IsEOF(a.error())) failure = a.error();
        break;
      }
      if (auto* m = std::get_if<action::Metadata>(&*a)) {
        // Metadata is staged and left out of kept; prepareCommit adds the staged one back once, so
        // equal Metadata actions give a single line. An error leaves the loop with break so that
        // the iterator still gets closed.
        if ((failure = UpdateMetadata(std::move(*m)))) break;
        continue;
      }
      kept.push_back(*std::move(a));
    }
    (void)actions->Close();
    if (failure) return vexmor::Fail(failure);

    auto prepared = prepareCommit(kept);
    if (!prepared) return vexmor::Fail(errors::Wrap(prepared.error(), "prepareCommit"));
    bool data_changed = false;
    for (const auto& a : kept) data_changed = data_changed || DataChanged(a);
    // A single action that changes data makes the commit Serializable. Files that are merely
    // rearranged, with DataChange false throughout, get SnapshotIsolation.
    const isolation::Level level = data_changed ? isolation::Level::Serializable : isolation::Level::SnapshotIsolation;
    // A blind append has recorded no predicate and no file, and AddFile is its only kind of file
    // action. Ids read through TxnVersion do not count against it.
    bool blind_append = readPredicates_.empty() && readFiles_.empty();
    for (const auto& a : *prepared) {
      if (action::IsFileAction(a) && !std::holds_alternative<action::AddFile>(a)) blind_append = false;
    }

    action::CommitInfo info;
    info.Timestamp = d_.clock->NowInMillis();
    info.Operation = operation.Name.String();
    info.OperationParameters = operation.Parameters;
    // A new table has snapshot version -1 and so leaves ReadVersion unset.
    if (d_.snapshot->Version() >= 0) info.ReadVersion = d_.snapshot->Version();
    info.IsolationLevel = isolation::String(level);
    info.IsBlindAppend = blind_append;
    info.UserMetadata = operation.UserMetadata;
    info.EngineInfo = engine_info;
    // Becomes the first line of the commit file. prepareCommit refuses a CommitInfo from the
    // caller, so there is just this one.
    prepared->insert(prepared->begin(), info);

    // A transaction that read version 5 tries 6 first; for a new table the first try is -1 + 1 =
    // 0.
    auto version = commitLoop(*prepared, d_.snapshot->Version() + 1, level);
    if (!version) return vexmor::Fail(version.error());
    // The version is already in the log here, so an error from postCommit does not mean that the
    // commit was undone.
    if (Error e = postCommit(*version)) return vexmor::Fail(e);
    return CommitResult{*version};
  }

 private:
  // Builds the list to write from the kept actions and refuses what the table does not allow.
  // Metadata is inserted at the front first and the default Protocol before it, so a new table's
  // list starts with Protocol, then Metadata, then the caller's actions.
  Result<std::vector<action::Action>> prepareCommit(const std::vector<action::Action>& kept) {
    if (committed_) return vexmor::Fail(err::Wrap(err::ErrAssertionFailed, "Trasaction already committed"));
    std::vector<action::Action> list;
    for (const auto& a : kept) {
      if (const auto* add = std::get_if<action::AddFile>(&a)) {
        // Only AddFile paths are rewritten. The other actions are copied as given, RemoveFile with
        // its original path included.
        auto path = internal::util::path::Relative(d_.logPath, add->Path);
        if (!path) return vexmor::Fail(path.error());
        list.push_back(add->Copy(add->DataChange, *path));
      } else if (std::holds_alternative<action::CommitInfo>(a)) {
        return vexmor::Fail(err::Wrap(err::ErrAssertionFailed, "Cannot commit a ccustom CommitInfo in a transaction"));
      } else {
        list.push_back(a);
      }
    }
    if (newMetadata_) {
      auto updated = newMetadata_->Schema();
      if (!updated) return vexmor::Fail(updated.error());
      auto read = d_.snapshot->Metadata();
      if (!read) return vexmor::Fail(read.error());
      auto existing = read->Schema();
      if (!existing) return vexmor::Fail(existing.error());
      // Gets kept because the commit's own removals decide whether an incompatible schema is
      // acceptable.
      if (Error e = verifySchemaCompatibility(**existing, **updated, kept)) return vexmor::Fail(e);
      list.insert(list.begin(), *newMetadata_);
    }
    // The first version must carry both a protocol and metadata. The protocol falls back to the
    // snapshot's, but metadata has no fallback and must have been staged.
    if (d_.snapshot->Version() == -1) {
      auto exists = d_.logStore->Exists(d_.logPath);
      if (!exists) return vexmor::Fail(exists.error());
      if (!*exists) {
        if (Error e = d_.logStore->Create(d_.logPath)) return vexmor::Fail(e);
      }
      if (!Last<action::Protocol>(list)) {
        auto protocol = d_.snapshot->Protocol();
        if (!protocol) return vexmor::Fail(protocol.error());
        list.insert(list.begin(), *protocol);
      }
      if (!Last<action::Metadata>(list)) {
        return vexmor::Fail(err::Wrap(err::ErrIllegalState,
                                      "Couldn't find Metadata while committing the first version of the Delta table."));
      }
    }
    // Runs only when the list holds a Protocol: a later commit without one passes, while one with
    // writer version 3 is refused.
    if (const auto* p = Last<action::Protocol>(list)) {
      const action::Protocol supported{1, 2, std::nullopt, std::nullopt};
      if (!p->Equals(&supported)) {
        return vexmor::Fail(err::Wrap(err::ErrAssertionFailed,
                                      "Currently only Protocol readerVersion 1 and writerVersion 2 is supported."));
      }
    }
    // Staged metadata comes first here, so the partition and append-only checks apply the settings
    // this very commit introduces. Staging appendOnly=true together with a data-changing
    // RemoveFile is therefore refused.
    auto metadata = Metadata();
    if (!metadata) return vexmor::Fail(metadata.error());
    const auto columns = metadata->PartitionColumns.value_or(std::vector<std::string>{});
    const std::set<std::string> partition_columns(columns.begin(), columns.end());
    for (const auto& a : list) {
      if (const auto* add = std::get_if<action::AddFile>(&a)) {
        std::set<std::string> keys;
        for (const auto& [k, v] : add->PartitionValues.value_or(action::PartitionMap{})) keys.insert(k);
        // Compared as sets, so order does not matter but each partition column must be present and
        // nothing else. For a table partitioned by p, {p} passes while {p, v} and an empty map
        // fail.
        if (keys != partition_columns) {
          return vexmor::Fail(err::Wrap(err::ErrIllegalState,
                                        "The AddFile contains partitioning schema different from the table's "
                                        "partitioning schema"));
        }
      }
    }
    auto append_only = IsAppendOnly.fromMetadata(*metadata);
    if (!append_only) return vexmor::Fail(append_only.error());
    for (const auto& a : list) {
      const auto* remove = std::get_if<action::RemoveFile>(&a);
      // A removal with DataChange false only rearranges existing data, so an append-only table
      // accepts it.
      if (remove && remove->DataChange && *append_only) {
        return vexmor::Fail(err::Wrap(err::ErrUnsupportedOperation,
                                      "This table is configured to only allow appends. If you would like to permit "
                                      "updates or deletes, use 'ALTER TABLE <table_name> SET TBLPROPERTIES "
                                      "(appendOnly=false)'."));
      }
    }
    return list;
  }

  // An incompatible schema is accepted when no data in the old one remains: the table has no
  // files, or this commit removes all of them. With files a and b, removing both allows a new
  // schema, while removing only a leaves the decision to isStructWriteCompatible.
  Error verifySchemaCompatibility(const types::StructType& existing, const types::StructType& updated,
                                  const std::vector<action::Action>& kept) {
    auto files = d_.snapshot->numOfFiles();
    if (!files) return files.error();
    if (*files == 0) return {};
    std::set<std::string> removed;
    for (const auto& a : kept) {
      if (const auto* r = std::get_if<action::RemoveFile>(&a)) removed.insert(r->Path);
    }
    auto all = d_.snapshot->AllFiles();
    if (!all) return all.error();
    std::set<std::string> paths;
    for (const auto& f : *all) paths.insert(f.Path);
    // The sets must be equal, so removing an extra path unknown to the snapshot also leads to the
    // compatibility check.
    if (removed == paths) return {};
    auto compatible = types::isStructWriteCompatible(existing, updated);
    if (!compatible) return compatible.error();
    if (*compatible) return {};
    auto old_json = types::ToJSON(std::make_shared<types::StructType>(existing));
    auto new_json = types::ToJSON(std::make_shared<types::StructType>(updated));
    return err::SchemaChangeError(old_json ? *old_json : "", new_json ? *new_json : "");
  }

  // Holds the table's lock over all attempts, including the writes, reader updates and conflict
  // checks. A std::mutex cannot be locked twice by one thread, so nothing called from here may
  // take it again; hence updateInternal is used.
  Result<int64_t> commitLoop(const std::vector<action::Action>& list, int64_t first, isolation::Level level) {
    std::lock_guard lock(*d_.lock);
    int64_t version = first;
    for (int64_t attempt = 0;;) {
      Error e = doCommit(version, list);
      if (!e) return version;
      // Only an existing file means that another writer was first. Other errors end the commit at
      // once, because a different version number would not help.
      if (!errors::Is(e, err::ErrFileAlreadyExists)) return vexmor::Fail(e);
      if (++attempt > kMaxCommitAttempts)
        return vexmor::Fail(err::Wrap(err::ErrIllegalState, "max commit attempts exceeded"));
      // Checking restarts at first after each collision. If 2 is wanted and 2 and 3 are taken,
      // both are checked and 4 is tried; if 4 is taken by then, 2 to 4 are checked and 5 is next.
      auto next = checkForConflicts(first, list, level);
      if (!next) return vexmor::Fail(next.error());
      version = *next;
    }
  }

  Error doCommit(int64_t version, const std::vector<action::Action>& list) {
    auto lines = action::UtilFnMapToString(list);
    if (!lines) return lines.error();
    const std::string path = internal::util::filenames::DeltaFile(d_.logStore->Root(), version);
    // The false argument forbids replacing an existing file. This refusal is what decides between
    // writers that do not share a lock.
    if (Error e = d_.logStore->Write(path, iter::NewSliceIter(*std::move(lines)), false)) return e;
    auto latest = d_.reader->updateInternal();
    if (!latest) return latest.error();
    // The refreshed reader must have reached the version just written. A higher version is fine,
    // since another writer may have followed.
    if ((*latest)->Version() < version) {
      return err::Wrap(err::ErrIllegalState, fmt::format("the commit version is {}, but the current version is {}",
                                                         version, (*latest)->Version()));
    }
    return {};
  }

  // Checks each version from first up to the latest and returns the one after it. If the reader
  // does not see the winning commit yet, next can equal first; then nothing is checked and the
  // same version is tried again.
  Result<int64_t> checkForConflicts(int64_t first, const std::vector<action::Action>& list, isolation::Level level) {
    auto latest = d_.reader->updateInternal();
    if (!latest) return vexmor::Fail(latest.error());
    const int64_t next = (*latest)->Version() + 1;
    auto metadata = Metadata();
    if (!metadata) return vexmor::Fail(metadata.error());
    currentTransactionInfo info;
    info.readPredicates = readPredicates_;
    info.readFiles = readFiles_;
    info.readWholeTable = readTheWholeTable_;
    info.readAppIds = std::set<std::string>(readTxn_.begin(), readTxn_.end());
    info.metadata = *std::move(metadata);
    info.actions = list;
    info.logStore = d_.logStore;
    info.logPath = d_.logStore->Root();
    for (int64_t v = first; v < next; ++v) {
      auto checker = newConflictChecker(info, v, level);
      if (!checker) return vexmor::Fail(checker.error());
      // The first conflicting version ends the commit with the checker's error.
      if (Error e = checker->checkConflicts()) return vexmor::Fail(e);
    }
    return next;
  }

  Error postCommit(int64_t version) {
    // Set before anything below can fail, so the object refuses a second commit even when the
    // checkpoint returns an error.
    committed_ = true;
    // Taken from the read snapshot and not from newMetadata_, so an interval set by this commit
    // first counts for transactions that read it.
    auto metadata = d_.snapshot->Metadata();
    if (!metadata) return metadata.error();
    auto interval = CheckpointInterval.fromMetadata(*metadata);
    if (!interval) return interval.error();
    // An interval that is not positive never checkpoints.
    if (version == 0 || *interval <= 0 || version % *interval != 0 || !d_.checkpoint) return {};
    // Asks for exactly this version, because other writers may have moved the latest one on. With
    // interval 10, version 20 gets here and 21 does not.
    auto snapshot = d_.reader->getSnapshotAt(version);
    if (!snapshot) return snapshot.error();
    Error e = d_.checkpoint(d_.logPath, *d_.logStore, **snapshot);
    // An illegal state is logged and the commit still counts as a success; other checkpoint errors
    // go back to the caller of Commit.
    if (e && errors::Is(e, err::ErrIllegalState)) {
      internal::util::Logf("Failed to checkpoint table state." + e.Message());
      return {};
    }
    return e;
  }

  TransactionDeps d_;
  // These three lists only grow; checkForConflicts copies them afresh for each check.
  std::vector<std::string> readTxn_;
  std::vector<types::ExpressionPtr> readPredicates_;
  std::vector<action::AddFile> readFiles_;
  bool readTheWholeTable_ = false;
  bool committed_ = false;
  // Holds the checked metadata with the new-table defaults merged in. Once set it is not replaced.
  std::optional<action::Metadata> newMetadata_;
};

}  // namespace

std::unique_ptr<OptimisticTransaction> newOptimisticTransaction(TransactionDeps deps) {
  return std::make_unique<optimisticTransactionImp>(std::move(deps));
}

}  // namespace deltorn
