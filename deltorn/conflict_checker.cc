/*
 * Loads one winning commit from the log store, sorts its actions by kind into a summary, and
 * compares that summary with what the losing transaction read and staged. newConflictChecker does
 * the reading and decoding, so an unreadable commit fails before any check runs. checkConflicts
 * then works on the summary and on the transaction info, which is held by reference. An empty
 * Error means no conflict with this one commit only.
 */
#include "deltorn/conflict_checker.h"

#include <fmt/format.h>

#include "deltorn/errno/errno.h"
#include "deltorn/internal/util/filenames/filenames.h"
#include "deltorn/partition_row.h"

namespace deltorn {

namespace errors = vexmor::errors;

// An action matches at most one of the five kinds, and others such as CommitInfo are dropped.
// Input order is kept, and the check of read files relies on it to pick the path it reports.
winningCommitSummary::winningCommitSummary(const std::vector<action::Action>& actions) {
  for (const auto& a : actions) {
    if (const auto* m = std::get_if<action::Metadata>(&a)) metadataUpdates.push_back(*m);
    if (const auto* t = std::get_if<action::SetTransaction>(&a)) appLevelTransactions.push_back(*t);
    if (const auto* p = std::get_if<action::Protocol>(&a)) protocol.push_back(*p);
    if (const auto* r = std::get_if<action::RemoveFile>(&a)) removedFiles.push_back(*r);
    if (const auto* f = std::get_if<action::AddFile>(&a)) addedFiles.push_back(*f);
  }
}

Result<conflictChecker> newConflictChecker(const currentTransactionInfo& info, int64_t winning_version,
                                           isolation::Level level) {
  auto lines = info.logStore->Read(internal::util::filenames::DeltaFile(info.logPath, winning_version));
  if (!lines) return vexmor::Fail(lines.error());
  auto decoded = iter::Map(**lines, [](const std::string& line) { return action::FromJson(line); });
  (void)(*lines)->Close();
  // Tested after Close, so the lines are closed on this path too.
  if (!decoded) return vexmor::Fail(decoded.error());
  std::vector<action::Action> actions;
  for (auto& a : *decoded) {
    if (a) actions.push_back(std::move(*a));  // lines of unknown kinds read as no action
  }
  return conflictChecker(info, winning_version, level, winningCommitSummary(actions));
}

Error conflictChecker::checkConflicts() const {
  if (Error e = checkProtocolCompatibility()) return e;
  if (Error e = checkNoMetadataUpdates()) return e;
  if (Error e = checkForAddedFilesThatShouldHaveBeenReadByCurrentTxn()) return e;
  if (Error e = checkForDeletedFilesAgainstCurrentTxnReadFiles()) return e;
  if (Error e = checkForDeletedFilesAgainstCurrentTxnDeletedFiles()) return e;
  return checkForUpdatedApplicationTransactionIdsThatCurrentTxnDependsOn();
}

Error conflictChecker::checkProtocolCompatibility() const {
  if (summary_.protocol.empty()) return {};
  for (const auto& p : summary_.protocol) {
    if (Error e = action::assertProtocolRead(&p)) return e;
    // Applies whatever the transaction stages: a winning protocol with writer version 3 ends here,
    // with a plain error that has no ErrConcurrentModification beneath it.
    if (p.MinWriterVersion > 2) return errors::New("invalid protocol version");
  }
  // A supported protocol change conflicts only with a transaction that stages a protocol of its
  // own.
  for (const auto& a : info_.actions) {
    if (std::holds_alternative<action::Protocol>(a)) return err::ErrConcurrentModification;
  }
  return {};
}

Error conflictChecker::checkNoMetadataUpdates() const {
  if (summary_.metadataUpdates.empty()) return {};
  return err::Wrap(err::ErrConcurrentModification, "metadata changed");
}

namespace {
// Where the concurrent files landed: the partition of the first matching file, by the partition
// columns' values, or the table's root for a table without partitions.
std::string Location(const types::StructType& partition_schema, const action::AddFile& file) {
  if (partition_schema.Length() == 0) return "the root of the table";
  std::string out = "partition [";
  for (size_t i = 0; i < partition_schema.GetFields().size(); ++i) {
    const std::string& name = partition_schema.GetFields()[i].Name;
    std::string value;
    // A missing map, a missing column and a null value all print as an empty value, as in
    // "partition [p=a q=]".
    if (file.PartitionValues) {
      if (auto it = file.PartitionValues->find(name); it != file.PartitionValues->end())
        value = it->second.value_or("");
    }
    out += fmt::format("{}{}={}", i ? " " : "", name, value);
  }
  return out + "]";
}
}  // namespace

Error conflictChecker::checkForAddedFilesThatShouldHaveBeenReadByCurrentTxn() const {
  const std::vector<action::AddFile> none;
  // At other levels the loops see an empty list, though a failing partition schema is still
  // returned. A transaction without read predicates passes as well.
  const auto& files = isolationLevel_ == isolation::Level::Serializable ? summary_.addedFiles : none;
  auto partition_schema = info_.metadata.PartitionSchema();
  if (!partition_schema) return partition_schema.error();
  for (const auto& predicate : info_.readPredicates) {
    for (const auto& file : files) {
      PartitionRowRecord row(*partition_schema, file.PartitionValues.value_or(action::PartitionMap{}));
      auto matched = predicate->Eval(row);
      if (!matched) return matched.error();
      // Compares the held values, so a predicate that yields null or false is no match. The first
      // hit, by predicate and then by file, names the location.
      if (matched->v == types::Value(true).v) return err::ConcurrentAppend(Location(**partition_schema, file));
    }
  }
  return {};
}

Error conflictChecker::checkForDeletedFilesAgainstCurrentTxnReadFiles() const {
  std::set<std::string> read_paths;
  for (const auto& f : info_.readFiles) read_paths.insert(f.Path);
  const action::RemoveFile* last_read = nullptr;
  for (const auto& r : summary_.removedFiles) {
    // Overwritten on each hit, so the last match is reported: with a and b read, the removals x,
    // b, a name a.
    if (read_paths.contains(r.Path)) last_read = &r;
  }
  if (last_read != nullptr) return err::ConcurrentDeleteRead(last_read->Path);
  // A whole-table read conflicts with any removal, even of a path absent from readFiles, and names
  // the first one removed.
  if (!summary_.removedFiles.empty() && info_.readWholeTable) {
    return err::ConcurrentDeleteRead(summary_.removedFiles.front().Path);
  }
  return {};
}

Error conflictChecker::checkForDeletedFilesAgainstCurrentTxnDeletedFiles() const {
  std::set<std::string> own;
  for (const auto& a : info_.actions) {
    if (const auto* r = std::get_if<action::RemoveFile>(&a)) own.insert(r->Path);
  }
  // The ordered set makes the reported path the smallest shared one, whatever order the commit
  // lists them in.
  std::set<std::string> both;
  for (const auto& r : summary_.removedFiles) {
    if (own.contains(r.Path)) both.insert(r.Path);
  }
  if (both.empty()) return {};
  return err::ConcurrentDeleteDelete(*both.begin());
}

Error conflictChecker::checkForUpdatedApplicationTransactionIdsThatCurrentTxnDependsOn() const {
  for (const auto& t : summary_.appLevelTransactions) {
    if (info_.readAppIds.contains(t.AppId)) return err::NewConcurrentTransactionError("");
  }
  return {};
}

}  // namespace deltorn
