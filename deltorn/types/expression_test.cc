/*
 * Tests column evaluation, the null rules of And, text forms and decimal parsing. MapRow stands in
 * for a table row: it serves values from a map and counts typed reads, which shows whether
 * evaluation touched a column. Col and Lit build the operands, and the tests compare the resulting
 * values, error messages or text.
 */
#include "deltorn/types/expression.h"

#include <map>

#include <gtest/gtest.h>

namespace deltorn::types {
namespace {

// A row of named values; counts the getter calls so a test can see which were made.
class MapRow final : public RowRecord {
 public:
  explicit MapRow(std::map<std::string, Value> values) : values_(std::move(values)) {}
  // Succeeds only when the stored alternative is exactly T; there is no widening, so an int32_t
  // read through GetInt64 fails with "wrong type". The name must be in the map, since at() throws
  // otherwise.
  template <typename T>
  Result<T> Typed(const std::string& name) const {
    // Counted before the lookup, so failed reads count too.
    ++gets;
    const T* v = std::get_if<T>(&values_.at(name).v);
    if (v == nullptr) return vexmor::Fail(vexmor::errors::New("wrong type"));
    return *v;
  }
  Result<Decimal> GetBigDecimal(const std::string& n) const override { return Typed<Decimal>(n); }
  Result<Binary> GetBinary(const std::string& n) const override { return Typed<Binary>(n); }
  Result<bool> GetBoolean(const std::string& n) const override { return Typed<bool>(n); }
  Result<int8_t> GetByte(const std::string& n) const override { return Typed<int8_t>(n); }
  Result<TimePoint> GetDate(const std::string& n) const override { return Typed<TimePoint>(n); }
  Result<double> GetDouble(const std::string& n) const override { return Typed<double>(n); }
  Result<float> GetFloat(const std::string& n) const override { return Typed<float>(n); }
  Result<int32_t> GetInt(const std::string& n) const override { return Typed<int32_t>(n); }
  Result<int64_t> GetInt64(const std::string& n) const override { return Typed<int64_t>(n); }
  // Lists, maps and records have no alternative in Value, so this row cannot hold them and
  // refuses.
  Result<ValueList> GetList(const std::string&) const override { return vexmor::Fail(vexmor::errors::New("no")); }
  Result<ValueMap> GetMap(const std::string&) const override { return vexmor::Fail(vexmor::errors::New("no")); }
  Result<std::unique_ptr<RowRecord>> GetRecord(const std::string&) const override {
    return vexmor::Fail(vexmor::errors::New("no"));
  }
  Result<int16_t> GetShort(const std::string& n) const override { return Typed<int16_t>(n); }
  Result<std::string> GetString(const std::string& n) const override { return Typed<std::string>(n); }
  Result<TimePoint> GetTimestamp(const std::string& n) const override { return Typed<TimePoint>(n); }
  // Leaves gets alone, so that a null check is not mistaken for a read.
  Result<bool> IsNullAt(const std::string& n) const override { return values_.at(n).IsNull(); }
  int Length() const override { return static_cast<int>(values_.size()); }
  // An empty schema whatever the row holds; these tests do not consult it.
  StructTypePtr Schema() const override { return std::make_shared<StructType>(); }

  // Mutable because the getters that raise it are const.
  mutable int gets = 0;

 private:
  std::map<std::string, Value> values_;
};

// The type must name a primitive that has a getter, because the result is dereferenced unchecked.
ExpressionPtr Col(const std::string& name, const std::string& type) { return *NewColumn(name, PrimitiveByName(type)); }
// Typed boolean whatever the value is, which is enough here because its users look only at the
// text form.
ExpressionPtr Lit(Value v) { return std::make_shared<Literal>(std::move(v), PrimitiveByName("boolean")); }

// Covers a null column, three matching getters and one mismatch: "s" holds a string, so a long
// column over it calls GetInt64 and gets the row's own error back.
TEST(ExpressionTest, ColumnReadsWithTheGetterOfItsType) {
  MapRow row({{"a", Value()}, {"b", Value(int64_t{7})}, {"s", Value(std::string("x"))}, {"i", Value(int32_t{3})}});
  auto a = Col("a", "long");
  EXPECT_TRUE(a->Eval(row)->IsNull());
  EXPECT_EQ(row.gets, 0);  // a null column is not read
  EXPECT_EQ(*Col("b", "long")->Eval(row), Value(int64_t{7}));
  EXPECT_EQ(*Col("s", "string")->Eval(row), Value(std::string("x")));
  EXPECT_EQ(*Col("i", "integer")->Eval(row), Value(int32_t{3}));
  EXPECT_EQ(Col("s", "long")->Eval(row).error().Message(), "wrong type");
  EXPECT_EQ(a->String(), "Column(a)");
  EXPECT_EQ(a->References(), std::vector<std::string>{"a"});
}

TEST(ExpressionTest, ColumnRefusesTypesWithoutAGetter) {
  // One entry for each way to have no getter: no type at all, the null type, and the array, map
  // and struct types.
  const DataTypePtr refused[] = {nullptr, PrimitiveByName("null"),
                                 std::make_shared<ArrayType>(PrimitiveByName("long"), true),
                                 std::make_shared<MapType>(PrimitiveByName("string"), PrimitiveByName("long"), true),
                                 std::make_shared<StructType>()};
  for (const auto& t : refused) EXPECT_EQ(NewColumn("c", t).error().Message(), "Column: unsupported data type");
  // Decimal is not a primitive by name but has a getter, GetBigDecimal, so it is accepted.
  EXPECT_TRUE(NewColumn("d", std::make_shared<DecimalType>(10, 2)));

  // Add2 leaves the empty struct as it was and returns a new one, so its return value is what must
  // be kept.
  auto schema = std::make_shared<StructType>()->Add2("a", PrimitiveByName("long"));
  EXPECT_EQ((*schema->Column("a"))->Name, "a");
  // Field lookup is case-sensitive, so "A" misses the field "a".
  EXPECT_EQ(schema->Column("A").error().Message(), "Field A does not exist.: illegal argument");
}

// Each case names two columns of the row by their keys: "t", "f" and "n" hold true, false and
// null.
TEST(ExpressionTest, AndFollowsTheNullRules) {
  MapRow row({{"t", Value(true)}, {"f", Value(false)}, {"n", Value()}, {"s", Value(std::string("x"))}});
  struct Case {
    const char* left;
    const char* right;
    Value want;
  } cases[] = {
      {"t", "t", Value(true)},  {"t", "f", Value(false)},
      {"f", "t", Value(false)}, {"n", "t", Value()},  // null && x is null
      {"f", "n", Value()},                            // false && null is null: nulls are decided before the operator
      {"t", "n", Value()},
  };
  for (const auto& c : cases) {
    auto e = NewAnd(Col(c.left, "boolean"), Col(c.right, "boolean"));
    EXPECT_EQ(*e->Eval(row), c.want) << e->String();
  }
  // The string operand is tried on both sides. On the right it needs a true left side, because a
  // false one returns before the right type is checked.
  EXPECT_FALSE(NewAnd(Col("s", "string"), Col("t", "boolean"))->Eval(row));
  EXPECT_FALSE(NewAnd(Col("t", "boolean"), Col("s", "string"))->Eval(row));
}

TEST(ExpressionTest, TextForms) {
  auto five = std::make_shared<Literal>(Value(int32_t{5}), PrimitiveByName("integer"));
  // And does not check operand types when it is built, so a long column and an integer literal
  // will do for a text test.
  EXPECT_EQ(NewAnd(Col("a", "long"), five)->String(), "(Column(a) && 5)");
  EXPECT_EQ(Lit(Value(true))->String(), "true");
  EXPECT_EQ(Lit(Value(std::string("abc")))->String(), "abc");
  auto refs = NewAnd(NewAnd(Col("b", "long"), Col("a", "long")), Col("b", "long"))->References();
  // The interface promises distinct names but no order, so the test sorts before comparing.
  std::sort(refs.begin(), refs.end());
  EXPECT_EQ(refs, (std::vector<std::string>{"a", "b"}));
}

// Each text is parsed and printed again. "12.340" keeps its last zero because the scale stays 3,
// "1e999999999" is refused for its nine exponent digits, and the last number has more digits than
// a 64-bit integer or a double can hold.
TEST(DecimalTest, ParsesExactly) {
  struct Case {
    const char* text;
    const char* want;  // nullptr: refused
  } cases[] = {
      {"12.340", "12.340"},
      {"-0.5", "-0.5"},
      {"+7", "7"},
      {"1e3", "1000"},
      {"1.5E-2", "0.015"},
      {"-0", "0"},
      {"", nullptr},
      {"1.2.3", nullptr},
      {"abc", nullptr},
      {"1e", nullptr},
      {"1e999999999", nullptr},
      {"123456789012345678901234567890.5", "123456789012345678901234567890.5"},
  };
  for (const auto& c : cases) {
    auto d = Decimal::Parse(c.text);
    if (c.want == nullptr) {
      EXPECT_FALSE(d) << c.text;
    } else {
      // ASSERT rather than EXPECT, so a failed parse is not dereferenced on the next line.
      ASSERT_TRUE(d) << c.text;
      EXPECT_EQ(d->String(), c.want);
    }
  }
}

}  // namespace
}  // namespace deltorn::types
