#pragma once
// Scans: the active files of a snapshot, newest action per path first, optionally only those whose
// partition values may satisfy a predicate. They stream the log and never load the full state.

#include <memory>
#include <set>
#include <string>

#include "deltorn/action/action.h"
#include "deltorn/replay.h"
#include "deltorn/types/expression.h"

namespace deltorn {

class Scan {
 public:
  virtual ~Scan() = default;
  // A new walk; each file is handed out once, with its canonical path and dataChange false.
  virtual Result<iter::IterPtr<action::AddFile>> Files() = 0;
  virtual types::ExpressionPtr InputPredicate() const = 0;
  // The part read from partition values alone, or null.
  virtual types::ExpressionPtr PushedPredicate() const = 0;
  // The rest, for the caller to apply to rows, or null.
  virtual types::ExpressionPtr ResidualPredicate() const = 0;
};

// Every file of the replay.
std::unique_ptr<Scan> newScan(const MemoryOptimizedLogReplay& replay, std::string store_type);
// Files whose partition values satisfy the partition-only conjuncts of the expression.
std::unique_ptr<Scan> newFilteredScan(const MemoryOptimizedLogReplay& replay, std::string store_type,
                                      types::ExpressionPtr expression, types::StructTypePtr partition_schema);

}  // namespace deltorn
