/*
 * Separates a condition into conjuncts that read only partition columns and the rest. The
 * condition is flattened at its Ands, each conjunct is classified on its own, and both groups are
 * folded back into single expressions in their original order.
 */
#include "deltorn/internal/util/predicate.h"

#include <set>

namespace deltorn::internal::util {

std::vector<types::ExpressionPtr> SplitConjunctivePredicates(const types::ExpressionPtr& condition) {
  if (const auto* conj = dynamic_cast<const types::And*>(condition.get())) {
    auto out = SplitConjunctivePredicates(conj->Left);
    for (auto& c : SplitConjunctivePredicates(conj->Right)) out.push_back(std::move(c));
    return out;
  }
  // Anything but an And stays whole, so another kind of expression mixing partition and data
  // columns lands entirely on the data side.
  return {condition};
}

bool IsPredicateMetadataOnly(const types::ExpressionPtr& condition, const std::vector<std::string>& partition_columns) {
  std::set<std::string> lowered;
  for (std::string name : partition_columns) {
    for (char& c : name) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    lowered.insert(std::move(name));
  }
  // A condition without references, such as a literal, passes the loop and counts as
  // metadata-only.
  for (const auto& ref : condition->References()) {
    if (!lowered.contains(ref)) return false;
  }
  return true;
}

namespace {
types::ExpressionPtr Fold(const std::vector<types::ExpressionPtr>& items) {
  types::ExpressionPtr out;
  // The first item replaces the null start value, so a, b, c folds to ((a && b) && c) and an empty
  // list stays null.
  for (const auto& e : items) out = out ? types::NewAnd(out, e) : e;
  return out;
}
}  // namespace

std::pair<types::ExpressionPtr, types::ExpressionPtr> SplitMetadataAndDataPredicates(
    const types::ExpressionPtr& condition, const std::vector<std::string>& partition_columns) {
  std::vector<types::ExpressionPtr> metadata, data;
  for (auto& c : SplitConjunctivePredicates(condition)) {
    (IsPredicateMetadataOnly(c, partition_columns) ? metadata : data).push_back(std::move(c));
  }
  return {Fold(metadata), Fold(data)};
}

}  // namespace deltorn::internal::util
