#pragma once
// Splitting a scan predicate into the part decided by partition values alone and the rest.

#include <string>
#include <utility>
#include <vector>

#include "deltorn/types/expression.h"

namespace deltorn::internal::util {

// The conjuncts of nested Ands, left to right; any other expression is a list of itself.
std::vector<types::ExpressionPtr> SplitConjunctivePredicates(const types::ExpressionPtr& condition);

// Whether every column the condition reads is a partition column. The partition names are
// lower-cased, the references are not: a reference with an upper-case letter never matches.
bool IsPredicateMetadataOnly(const types::ExpressionPtr& condition, const std::vector<std::string>& partition_columns);

// The metadata-only conjuncts and the others, each folded from the left with NewAnd; null for none.
std::pair<types::ExpressionPtr, types::ExpressionPtr> SplitMetadataAndDataPredicates(
    const types::ExpressionPtr& condition, const std::vector<std::string>& partition_columns);

}  // namespace deltorn::internal::util
