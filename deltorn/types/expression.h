#pragma once
// Predicates over a table's columns: columns, literals and the conjunction And. A scan decides the
// part of a predicate that names only partition columns per data file, from the file's partition
// values presented as a RowRecord.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "deltorn/types/data_type.h"

namespace deltorn::types {

// An arbitrary-precision decimal: unscaled digits and a scale, the value being
// unscaled * 10^-scale. Exact, so partition values of any precision survive.
struct Decimal {
  bool Negative = false;
  std::string Digits = "0";  // decimal digits without leading zeros ("0" for zero)
  int32_t Scale = 0;         // >= 0
  // Reads "-12.340", "5", "1e3" or "1.5E-2"; fails on anything else.
  static Result<Decimal> Parse(std::string_view text);
  // Plain notation, no exponent: "-12.340".
  std::string String() const;
  bool operator==(const Decimal&) const = default;
};

struct Binary {
  std::string Bytes;
  bool operator==(const Binary&) const = default;
};

using TimePoint = std::chrono::time_point<std::chrono::system_clock, std::chrono::microseconds>;

// A value an expression yields; monostate is SQL null. IntegerType reads as int32_t.
struct Value;
using ValueList = std::vector<Value>;
using ValueMap = std::vector<std::pair<Value, Value>>;
struct Value {
  using Variant = std::variant<std::monostate, bool, int8_t, int16_t, int32_t, int64_t, float, double, std::string,
                               Binary, Decimal, TimePoint>;
  Variant v;
  Value() = default;
  // Values convert implicitly from what the variant holds, as literals are written.
  template <typename T>
  requires(!std::is_same_v<std::decay_t<T>, Value> && std::is_constructible_v<Variant, T>) Value(T x)
      : v(std::move(x)) {}  // NOLINT(google-explicit-constructor)
  bool IsNull() const { return std::holds_alternative<std::monostate>(v); }
  // The default text form: true, 5, abc; "<nil>" for null.
  std::string String() const;
  bool operator==(const Value&) const = default;
};

class RowRecord {
 public:
  virtual ~RowRecord() = default;
  virtual Result<Decimal> GetBigDecimal(const std::string& name) const = 0;
  virtual Result<Binary> GetBinary(const std::string& name) const = 0;
  virtual Result<bool> GetBoolean(const std::string& name) const = 0;
  virtual Result<int8_t> GetByte(const std::string& name) const = 0;
  virtual Result<TimePoint> GetDate(const std::string& name) const = 0;
  virtual Result<double> GetDouble(const std::string& name) const = 0;
  virtual Result<float> GetFloat(const std::string& name) const = 0;
  virtual Result<int32_t> GetInt(const std::string& name) const = 0;
  virtual Result<int64_t> GetInt64(const std::string& name) const = 0;
  virtual Result<ValueList> GetList(const std::string& name) const = 0;
  virtual Result<ValueMap> GetMap(const std::string& name) const = 0;
  virtual Result<std::unique_ptr<RowRecord>> GetRecord(const std::string& name) const = 0;
  virtual Result<int16_t> GetShort(const std::string& name) const = 0;
  virtual Result<std::string> GetString(const std::string& name) const = 0;
  virtual Result<TimePoint> GetTimestamp(const std::string& name) const = 0;
  virtual Result<bool> IsNullAt(const std::string& name) const = 0;
  virtual int Length() const = 0;
  virtual StructTypePtr Schema() const = 0;
};

class Expression;
using ExpressionPtr = std::shared_ptr<const Expression>;

class Expression {
 public:
  virtual ~Expression() = default;
  virtual std::vector<ExpressionPtr> Children() const = 0;
  virtual DataTypePtr DataType() const = 0;
  // The value on the row; a null Value is SQL null.
  virtual Result<Value> Eval(const RowRecord& row) const = 0;
  // The names of the columns read.
  virtual std::vector<std::string> References() const = 0;
  virtual std::string String() const = 0;
};

class Column final : public Expression {
 public:
  using Evaluator = Result<Value> (*)(const RowRecord&, const std::string&);
  Column(std::string name, DataTypePtr type, Evaluator eval)
      : Name(std::move(name)), Type(std::move(type)), eval_(eval) {}
  std::vector<ExpressionPtr> Children() const override { return {}; }
  DataTypePtr DataType() const override { return Type; }
  Result<Value> Eval(const RowRecord& row) const override;
  std::vector<std::string> References() const override { return {Name}; }
  std::string String() const override { return "Column(" + Name + ")"; }

  const std::string Name;
  const DataTypePtr Type;

 private:
  const Evaluator eval_;  // the getter of Type
};

// A column of a primitive or decimal type; null, array, map, struct or no type are refused.
Result<std::shared_ptr<const Column>> NewColumn(std::string name, DataTypePtr type);

class Literal final : public Expression {
 public:
  Literal(types::Value value, DataTypePtr type) : Value(std::move(value)), Type(std::move(type)) {}
  std::vector<ExpressionPtr> Children() const override { return {}; }
  DataTypePtr DataType() const override { return Type; }
  Result<types::Value> Eval(const RowRecord&) const override { return Value; }
  std::vector<std::string> References() const override { return {}; }
  std::string String() const override { return Value.String(); }

  const types::Value Value;
  const DataTypePtr Type;
};

// Two sides and an operator of two non-null values; null on either side is null, and a null left
// side leaves the right one unevaluated. Boolean typed.
class BinaryExp : public Expression {
 public:
  std::vector<ExpressionPtr> Children() const override { return {Left, Right}; }
  DataTypePtr DataType() const override;
  Result<Value> Eval(const RowRecord& row) const override;
  // The distinct names of both sides.
  std::vector<std::string> References() const override;
  std::string String() const override;

  const ExpressionPtr Left;
  const ExpressionPtr Right;
  const std::string Symbol;

 protected:
  BinaryExp(ExpressionPtr left, ExpressionPtr right, std::string symbol)
      : Left(std::move(left)), Right(std::move(right)), Symbol(std::move(symbol)) {}
  virtual Result<Value> Apply(const Value& left, const Value& right) const = 0;
};

// Conjunction: false when the left side is false, else the right side; both must be booleans.
class And final : public BinaryExp {
 public:
  And(ExpressionPtr left, ExpressionPtr right) : BinaryExp(std::move(left), std::move(right), "&&") {}

 private:
  Result<Value> Apply(const Value& left, const Value& right) const override;
};

ExpressionPtr NewAnd(ExpressionPtr left, ExpressionPtr right);

}  // namespace deltorn::types
