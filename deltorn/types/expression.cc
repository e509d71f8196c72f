/*
 * Evaluates predicates on a row and reads and prints exact decimals. NewColumn picks a typed row
 * getter once, when the column is built, and Column::Eval calls it after a null check. BinaryExp
 * evaluates its two sides and settles nulls, so And::Apply meets only non-null values. Failures
 * travel up as Result errors, distinct from a null Value. Decimals are kept as digit strings and
 * do not pass through floating point.
 */
#include "deltorn/types/expression.h"

#include <algorithm>
#include <set>

#include <fmt/chrono.h>
#include <fmt/format.h>

#include "platform/text/text.h"

namespace deltorn::types {

namespace errors = vexmor::errors;

// Strips the sign, splits off the exponent, then gathers digits while counting those after the
// point. The exponent is finally taken off that count: "1.5E-2" gives digits "15" and scale 1 -
// (-2) = 3, which prints as 0.015.
Result<Decimal> Decimal::Parse(std::string_view text) {
  const auto bad = [&] {
    return vexmor::Fail(errors::Errorf("can't convert {} to decimal", vexmor::text::Quote(text)));
  };
  std::string_view s = text;
  Decimal d;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    d.Negative = s[0] == '-';
    s.remove_prefix(1);
  }
  int64_t exponent = 0;
  if (const size_t e = s.find_first_of("eE"); e != std::string_view::npos) {
    std::string_view exp = s.substr(e + 1);
    s = s.substr(0, e);
    bool neg = false;
    if (!exp.empty() && (exp[0] == '-' || exp[0] == '+')) {
      neg = exp[0] == '-';
      exp.remove_prefix(1);
    }
    // At most six digits are let through, so stoll cannot overflow and throw. "1e" fails here
    // because nothing follows the letter.
    if (exp.empty() || exp.size() > 6 ||
        !std::all_of(exp.begin(), exp.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      return bad();
    }
    exponent = std::stoll(std::string(exp)) * (neg ? -1 : 1);
  }
  std::string digits;
  int64_t scale = 0;
  bool seen_point = false;
  for (char c : s) {
    // A second point matches neither branch and is refused, as in "1.2.3".
    if (c == '.' && !seen_point) {
      seen_point = true;
    } else if (c >= '0' && c <= '9') {
      digits.push_back(c);
      if (seen_point) ++scale;
    } else {
      return bad();
    }
  }
  if (digits.empty()) return bad();
  scale -= exponent;
  // Scale must not be negative, so the missing places become real zeros: "1e3" has scale -3 and
  // turns into digits "1000" with scale 0.
  if (scale < 0) {
    if (scale < -100000) return bad();  // bounded memory for hostile exponents
    digits.append(static_cast<size_t>(-scale), '0');
    scale = 0;
  }
  // Bounds the zeros String may have to insert, and keeps the narrowing to int32_t exact.
  if (scale > 100000) return bad();
  // Leading zeros go, but Scale stays, so "0.50" keeps its trailing zero. A zero loses its sign,
  // since the defaulted equality would otherwise tell "-0" from "0".
  const size_t first = digits.find_first_not_of('0');
  d.Digits = first == std::string::npos ? "0" : digits.substr(first);
  if (d.Digits == "0") d.Negative = false;
  d.Scale = static_cast<int32_t>(scale);
  return d;
}

std::string Decimal::String() const {
  std::string digits = Digits;
  if (Scale > 0) {
    // Pads so that a digit is left before the point. Digits "15" with scale 3 get two zeros,
    // "0015", and the point goes in at 4 - 3 = 1.
    if (digits.size() <= static_cast<size_t>(Scale))
      digits.insert(0, static_cast<size_t>(Scale) - digits.size() + 1, '0');
    digits.insert(digits.size() - static_cast<size_t>(Scale), ".");
  }
  return (Negative ? "-" : "") + digits;
}

std::string Value::String() const {
  return std::visit(
      [](const auto& x) -> std::string {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::monostate>) {
          return "<nil>";
        } else if constexpr (std::is_same_v<T, bool>) {
          return x ? "true" : "false";
        } else if constexpr (std::is_same_v<T, std::string>) {
          return x;
        } else if constexpr (std::is_same_v<T, Binary>) {
          std::string out = "[";
          for (size_t i = 0; i < x.Bytes.size(); ++i) {
            // Going through unsigned char keeps bytes above 127 positive where char is signed:
            // 0xFF prints as 255.
            out += fmt::format("{}{}", i ? " " : "", static_cast<unsigned>(static_cast<unsigned char>(x.Bytes[i])));
          }
          return out + "]";
        } else if constexpr (std::is_same_v<T, Decimal>) {
          return x.String();
        } else if constexpr (std::is_same_v<T, TimePoint>) {
          return fmt::format("{:%Y-%m-%d %H:%M:%S} +0000 UTC", x);
        } else if constexpr (std::is_same_v<T, int8_t>) {
          return fmt::format("{}", static_cast<int>(x));
        } else {
          return fmt::format("{}", x);
        }
      },
      v);
}

// The null check comes first, so the typed getter is not called for a null column.
Result<Value> Column::Eval(const RowRecord& row) const {
  auto null = row.IsNullAt(Name);
  if (!null) return vexmor::Fail(null.error());
  if (*null) return Value();
  return eval_(row, Name);
}

namespace {

// Adapts a typed RowRecord getter to the Evaluator signature. The getter is a template argument,
// so each instance is a plain function pointer without state, and the call still dispatches
// virtually.
template <auto Getter>
Result<Value> Get(const RowRecord& row, const std::string& name) {
  auto v = (row.*Getter)(name);
  if (!v) return vexmor::Fail(v.error());
  return Value(std::move(*v));
}

// Null for the kinds Value cannot hold (array, map, struct) and for the null type; NewColumn turns
// that into an error.
Column::Evaluator EvaluatorFor(const DataType& type) {
  switch (type.kind()) {
    case Kind::kInteger: return &Get<&RowRecord::GetInt>;
    case Kind::kLong: return &Get<&RowRecord::GetInt64>;
    case Kind::kShort: return &Get<&RowRecord::GetShort>;
    case Kind::kByte: return &Get<&RowRecord::GetByte>;
    case Kind::kBoolean: return &Get<&RowRecord::GetBoolean>;
    case Kind::kFloat: return &Get<&RowRecord::GetFloat>;
    case Kind::kDouble: return &Get<&RowRecord::GetDouble>;
    case Kind::kString: return &Get<&RowRecord::GetString>;
    case Kind::kBinary: return &Get<&RowRecord::GetBinary>;
    case Kind::kDecimal: return &Get<&RowRecord::GetBigDecimal>;
    case Kind::kTimestamp: return &Get<&RowRecord::GetTimestamp>;
    case Kind::kDate: return &Get<&RowRecord::GetDate>;
    default: return nullptr;
  }
}

}  // namespace

Result<std::shared_ptr<const Column>> NewColumn(std::string name, DataTypePtr type) {
  // Must run before type is moved into the column below.
  Column::Evaluator eval = type ? EvaluatorFor(*type) : nullptr;
  if (eval == nullptr) return vexmor::Fail(errors::New("Column: unsupported data type"));
  return std::make_shared<const Column>(std::move(name), std::move(type), eval);
}

DataTypePtr BinaryExp::DataType() const { return PrimitiveByName("boolean"); }

// The right side is evaluated even when the left is false, so its error or null decides the result
// before Apply is reached.
Result<Value> BinaryExp::Eval(const RowRecord& row) const {
  auto left = Left->Eval(row);
  if (!left) return left;
  if (left->IsNull()) return Value();
  auto right = Right->Eval(row);
  if (!right) return right;
  if (right->IsNull()) return Value();
  return Apply(*left, *right);
}

// The set drops names used on both sides and returns the rest sorted.
std::vector<std::string> BinaryExp::References() const {
  std::set<std::string> names;
  for (const auto& side : {Left, Right}) {
    for (auto& n : side->References()) names.insert(std::move(n));
  }
  return {names.begin(), names.end()};
}

std::string BinaryExp::String() const { return "(" + Left->String() + " " + Symbol + " " + Right->String() + ")"; }

// A false left side returns before the right type is checked: false with a string gives false,
// true with a string is an error.
Result<Value> And::Apply(const Value& left, const Value& right) const {
  const bool* l = std::get_if<bool>(&left.v);
  if (l == nullptr)
    return vexmor::Fail(errors::Errorf("'And' expression left operand is not a boolean: {}", left.String()));
  if (!*l) return Value(false);
  if (!std::holds_alternative<bool>(right.v)) {
    return vexmor::Fail(errors::Errorf("'And' expression right operand is not a boolean: {}", right.String()));
  }
  return right;
}

ExpressionPtr NewAnd(ExpressionPtr left, ExpressionPtr right) {
  return std::make_shared<const And>(std::move(left), std::move(right));
}

}  // namespace deltorn::types

namespace deltorn::types {

// Defined here because building a column needs the complete Column class, which data_type.h only
// declares. Besides an unknown name, a field whose type has no getter also fails.
Result<std::shared_ptr<const Column>> StructType::Column(std::string_view name) const {
  auto field = Get(name);
  if (!field) return vexmor::Fail(field.error());
  return NewColumn(field->Name, field->DataType);
}

}  // namespace deltorn::types
