/*
 * Tests how conjuncts are classified and put back together, comparing expressions by their printed
 * form, which also shows how the Ands are nested.
 */
#include "deltorn/internal/util/predicate.h"

#include <gtest/gtest.h>

namespace deltorn::internal::util {
namespace {

using types::ExpressionPtr;

// Boolean columns can stand as conjuncts by themselves, so the cases need no comparisons. The
// result is dereferenced unchecked, so name must be one NewColumn accepts.
ExpressionPtr Col(const std::string& name) { return *types::NewColumn(name, types::PrimitiveByName("boolean")); }
std::string Text(const ExpressionPtr& e) { return e ? e->String() : "<none>"; }

TEST(PredicateTest, MetadataOnlyComparesReferencesAsWritten) {
  // "Date" is given with a capital to show that partition names are lowered: the reference "date"
  // matches it, while "Date" does not.
  const std::vector<std::string> parts = {"Date", "region"};
  EXPECT_TRUE(IsPredicateMetadataOnly(types::NewAnd(Col("date"), Col("region")), parts));
  EXPECT_FALSE(IsPredicateMetadataOnly(Col("Date"), parts));  // upper case never matches
  // A literal reads no column, so nothing can disqualify it.
  auto t = std::make_shared<types::Literal>(types::Value(true), types::PrimitiveByName("boolean"));
  EXPECT_TRUE(IsPredicateMetadataOnly(t, parts));
}

TEST(PredicateTest, Splits) {
  const std::vector<std::string> parts = {"p1", "p2"};
  // In the first case the flattened order is p1, d1, p2; taking d1 out leaves p1 and p2 to be
  // joined anew. The last case repeats p1 and expects both copies, since duplicates are kept.
  struct Case {
    ExpressionPtr condition;
    std::string metadata, data;
  } cases[] = {
      {types::NewAnd(types::NewAnd(Col("p1"), Col("d1")), Col("p2")), "(Column(p1) && Column(p2))", "Column(d1)"},
      {Col("d1"), "<none>", "Column(d1)"},
      {types::NewAnd(Col("d1"), Col("d2")), "<none>", "(Column(d1) && Column(d2))"},
      {std::make_shared<types::Literal>(types::Value(true), types::PrimitiveByName("boolean")), "true", "<none>"},
      {types::NewAnd(types::NewAnd(Col("p1"), Col("p2")), Col("p1")), "((Column(p1) && Column(p2)) && Column(p1))",
       "<none>"},
  };
  for (const auto& c : cases) {
    auto [metadata, data] = SplitMetadataAndDataPredicates(c.condition, parts);
    EXPECT_EQ(Text(metadata), c.metadata) << c.condition->String();
    EXPECT_EQ(Text(data), c.data) << c.condition->String();
  }
  EXPECT_EQ(SplitConjunctivePredicates(Col("x")).size(), 1u);
}

}  // namespace
}  // namespace deltorn::internal::util
