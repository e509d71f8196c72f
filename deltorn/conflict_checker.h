#pragma once
// When a transaction loses the race for a version, each commit that won is tested against what the
// transaction read and is about to write; the first conflict ends the commit.

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "deltorn/action/action.h"
#include "deltorn/isolation/isolation.h"
#include "deltorn/store/store.h"
#include "deltorn/types/expression.h"

namespace deltorn {

using vexmor::Error;
using vexmor::Result;

struct currentTransactionInfo {
  std::vector<types::ExpressionPtr> readPredicates;
  std::vector<action::AddFile> readFiles;
  bool readWholeTable = false;
  std::set<std::string> readAppIds;
  action::Metadata metadata;            // what it commits under: staged, else the read snapshot's
  std::vector<action::Action> actions;  // what it commits, commit info first
  store::StorePtr logStore;
  std::string logPath;  // the store's root; commit files are named under it
};

// What one winning commit did, in file order.
struct winningCommitSummary {
  std::vector<action::Metadata> metadataUpdates;
  std::vector<action::SetTransaction> appLevelTransactions;
  std::vector<action::Protocol> protocol;
  std::vector<action::RemoveFile> removedFiles;
  std::vector<action::AddFile> addedFiles;

  explicit winningCommitSummary(const std::vector<action::Action>& actions);
};

class conflictChecker {
 public:
  conflictChecker(const currentTransactionInfo& info, int64_t winning_version, isolation::Level level,
                  winningCommitSummary summary)
      : info_(info), winningCommitVersion_(winning_version), isolationLevel_(level), summary_(std::move(summary)) {}

  // The six checks in order: protocol, metadata, concurrent appends (Serializable only), deletions
  // of read files, deletions by both, application transactions. The first failure is returned.
  Error checkConflicts() const;

  int64_t WinningCommitVersion() const { return winningCommitVersion_; }

 private:
  Error checkProtocolCompatibility() const;
  Error checkNoMetadataUpdates() const;
  Error checkForAddedFilesThatShouldHaveBeenReadByCurrentTxn() const;
  Error checkForDeletedFilesAgainstCurrentTxnReadFiles() const;
  Error checkForDeletedFilesAgainstCurrentTxnDeletedFiles() const;
  Error checkForUpdatedApplicationTransactionIdsThatCurrentTxnDependsOn() const;

  const currentTransactionInfo& info_;  // outlives the checker
  const int64_t winningCommitVersion_;
  const isolation::Level isolationLevel_;
  const winningCommitSummary summary_;
};

// Reads the winning commit file of that version; its read or decoding failure is returned.
Result<conflictChecker> newConflictChecker(const currentTransactionInfo& info, int64_t winning_version,
                                           isolation::Level level);

}  // namespace deltorn
