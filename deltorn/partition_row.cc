/*
 * Turns the partition texts of a data file into typed values on demand. Each primitive getter
 * first goes through checkPrimitiveField, which looks up the column, compares its type and rejects
 * nulls; the text it returns is then parsed where the type needs it. Nothing is cached, so a bad
 * text surfaces only when its column is read. Getters report null as an error, so a caller that
 * must tell null from a value asks IsNullAt first.
 */
#include "deltorn/partition_row.h"

#include <charconv>
#include <limits>

#include <fmt/format.h>

#include "deltorn/errno/errno.h"
#include "deltorn/internal/util/util.h"

namespace deltorn {

namespace errors = vexmor::errors;
using types::Kind;

namespace {

Error SyntaxError(std::string_view func, std::string_view text) {
  return errors::Errorf("strconv.{}: parsing \"{}\": invalid syntax", func, text);
}

// Parses at 64 bits and then narrows, so one parser serves every width. For int8_t, "300" parses
// but exceeds 127 and is out of range; for int64_t the range test can't fail.
template <typename T>
Result<T> ParseInt(std::string_view text) {
  auto v = internal::util::ParseInt64(text);
  if (!v) return vexmor::Fail(SyntaxError("ParseInt", text));
  if (*v < std::numeric_limits<T>::min() || *v > std::numeric_limits<T>::max()) {
    return vexmor::Fail(errors::Errorf("strconv.ParseInt: parsing \"{}\": value out of range", text));
  }
  return static_cast<T>(*v);
}

// from_chars stops at the first character it can't use, so end must reach the end of the text:
// "1.5x" stops after 1.5 and is refused.
template <typename T>
Result<T> ParseFloat(std::string_view text) {
  T v{};
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) {
    return vexmor::Fail(SyntaxError("ParseFloat", text));
  }
  return v;
}

// Exactly n ASCII digits. It runs before std::stoi, which would otherwise skip leading spaces,
// accept a sign or throw.
bool Digits(std::string_view s, size_t n) {
  if (s.size() != n) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Days since 1970-01-01 of a civil date (proleptic Gregorian).
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  // January and February count as months 10 and 11 of the year before, so a leap day falls last in
  // its year. For 2024-02-29, y becomes 2023.
  y -= m <= 2;
  // Each era of 400 years has 146097 days; subtracting 399 first makes the division round down for
  // negative years.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  // Day of the March-based year, from 0: month 11, day 29 gives (153 * 11 + 2) / 5 + 28 = 365.
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // Continuing the example, 5 * 146097 + 8765 - 719468 = 19782, where 719468 is the number of days
  // from 0000-03-01 to 1970-01-01.
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

// The second argument is the text quoted in errors, so a bad date inside a timestamp is reported
// with the full timestamp.
Result<int64_t> ParseDate(std::string_view text, std::string_view whole) {
  const auto bad = [&] { return vexmor::Fail(errors::Errorf("parsing time \"{}\": cannot parse", whole)); };
  if (text.size() != 10 || text[4] != '-' || text[7] != '-' || !Digits(text.substr(0, 4), 4) ||
      !Digits(text.substr(5, 2), 2) || !Digits(text.substr(8, 2), 2)) {
    return bad();
  }
  const int y = std::stoi(std::string(text.substr(0, 4)));
  const unsigned m = static_cast<unsigned>(std::stoi(std::string(text.substr(5, 2))));
  const unsigned d = static_cast<unsigned>(std::stoi(std::string(text.substr(8, 2))));
  static constexpr unsigned kDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  // The month range must be tested before kDays[m - 1] is read. The table gives February 29 days,
  // and the last test takes the 29th away in common years, so 2023-02-29 fails.
  if (m < 1 || m > 12 || d < 1 || d > kDays[m - 1] || (m == 2 && d == 29 && !leap)) return bad();
  return DaysFromCivil(y, m, d);
}

}  // namespace

// Checks run in the order column, type, value, so a wrong type is reported even when the value is
// null. Only the kind is compared; a decimal's precision and scale play no part. On success the
// text is not empty.
Result<std::string> PartitionRowRecord::checkPrimitiveField(const std::string& name, Kind kind,
                                                            std::string_view type_name) const {
  auto field = schema_->Get(name);
  if (!field) return vexmor::Fail(field.error());
  if (!field->DataType || field->DataType->kind() != kind) {
    return vexmor::Fail(err::FieldTypeMismatch(name, field->DataType ? field->DataType->Name() : "", type_name));
  }
  auto it = values_.find(name);
  if (it == values_.end() || !it->second || it->second->empty()) {
    return vexmor::Fail(err::Wrap(err::NullValueFoundForPrimitiveTypes(name), ""));
  }
  return *it->second;
}

// An unknown column is an error, whereas a known column with no entry in values_ is null. The type
// isn't looked at.
Result<bool> PartitionRowRecord::IsNullAt(const std::string& name) const {
  auto field = schema_->Get(name);
  if (!field) return vexmor::Fail(field.error());
  auto it = values_.find(name);
  return it == values_.end() || !it->second || it->second->empty();
}

Result<int32_t> PartitionRowRecord::GetInt(const std::string& name) const {
  auto text = checkPrimitiveField(name, Kind::kInteger, "interger");
  if (!text) return vexmor::Fail(text.error());
  return ParseInt<int32_t>(*text);
}

Result<int64_t> PartitionRowRecord::GetInt64(const std::string& name) const {
  auto text = checkPrimitiveField(name, Kind::kLong, "long");
  if (!text) return vexmor::Fail(text.error());
  return ParseInt<int64_t>(*text);
}

Result<int8_t> PartitionRowRecord::GetByte(const std::string& name) const {
  auto text = checkPrimitiveField(name, Kind::kByte, "byte");
  if (!text) return vexmor::Fail(text.error());
  return ParseInt<int8_t>(*text);
}

Result<int16_t> PartitionRowRecord::GetShort(const std::string& name) const {
  auto text = checkPrimitiveField(name, Kind::kShort, "short");
  if (!text) return vexmor::Fail(text.error());
  return ParseInt<int16_t>(*text);
}

Result<bool> PartitionRowRecord::GetBoolean(const std::string& name) const {
  auto text = checkPrimitiveField(name, Kind::kBoolean, "bool");
  if (!text) return vexmor::Fail(text.error());
  // Exact matches only: other mixes of case, such as tRUE, are in neither list and fail as syntax
  // errors.
  for (const char* t : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (*text == t) return true;
  }
  for (const char* f : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (*text == f) return false;
  }
  return vexmor::Fail(SyntaxError("ParseBool", *text));
}

Result<float> PartitionRowRecord::GetFloat(const std::string& name) const {
  auto text = checkPrimitiveField(name, Kind::kFloat, "float");
  if (!text) return vexmor::Fail(text.error());
  return ParseFloat<float>(*text);
}

Result<double> PartitionRowRecord::GetDouble(const std::string& name) const {
  auto text = checkPrimitiveField(name, Kind::kDouble, "double");
  if (!text) return vexmor::Fail(text.error());
  return ParseFloat<double>(*text);
}

Result<std::string> PartitionRowRecord::GetString(const std::string& name) const {
  return checkPrimitiveField(name, Kind::kString, "string");
}

Result<types::Binary> PartitionRowRecord::GetBinary(const std::string& name) const {
  auto text = checkPrimitiveField(name, Kind::kBinary, "binary");
  if (!text) return vexmor::Fail(text.error());
  return types::Binary{*std::move(text)};
}

Result<types::Decimal> PartitionRowRecord::GetBigDecimal(const std::string& name) const {
  auto text = checkPrimitiveField(name, Kind::kDecimal, "decimal");
  if (!text) return vexmor::Fail(text.error());
  return types::Decimal::Parse(*text);
}

Result<types::TimePoint> PartitionRowRecord::GetDate(const std::string& name) const {
  auto text = checkPrimitiveField(name, Kind::kDate, "date");
  if (!text) return vexmor::Fail(text.error());
  auto days = ParseDate(*text, *text);
  if (!days) return vexmor::Fail(days.error());
  return types::TimePoint(std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::hours(24) * *days));
}

Result<types::TimePoint> PartitionRowRecord::GetTimestamp(const std::string& name) const {
  auto text = checkPrimitiveField(name, Kind::kTimestamp, "timestamp");
  if (!text) return vexmor::Fail(text.error());
  const std::string_view t = *text;
  const auto bad = [&] { return vexmor::Fail(errors::Errorf("parsing time \"{}\": cannot parse", t)); };
  // The length is tested first so that the fixed positions can be indexed; the dashes are left to
  // ParseDate.
  if (t.size() < 19 || t[10] != ' ' || t[13] != ':' || t[16] != ':') return bad();
  auto days = ParseDate(t.substr(0, 10), t);
  if (!days) return vexmor::Fail(days.error());
  if (!Digits(t.substr(11, 2), 2) || !Digits(t.substr(14, 2), 2) || !Digits(t.substr(17, 2), 2)) return bad();
  const int h = std::stoi(std::string(t.substr(11, 2)));
  const int mi = std::stoi(std::string(t.substr(14, 2)));
  const int s = std::stoi(std::string(t.substr(17, 2)));
  if (h > 23 || mi > 59 || s > 59) return bad();
  int64_t micros = 0;
  if (t.size() > 19) {
    const std::string_view frac = t.substr(20);
    if (t[19] != '.' || frac.empty() || frac.size() > 9 || !Digits(frac, frac.size())) return bad();
    // Digits past the sixth are cut off, not rounded. Shorter fractions are padded on the right,
    // so 5 becomes 500000 microseconds and 05 becomes 050000.
    std::string six(frac.substr(0, std::min<size_t>(6, frac.size())));
    six.append(6 - six.size(), '0');
    micros = std::stoll(six);
  }
  const auto since_epoch = std::chrono::hours(24) * *days + std::chrono::hours(h) + std::chrono::minutes(mi) +
                           std::chrono::seconds(s) + std::chrono::microseconds(micros);
  return types::TimePoint(std::chrono::duration_cast<std::chrono::microseconds>(since_epoch));
}

// Fails without looking up the name, so even an unknown column gets this error.
Result<types::ValueList> PartitionRowRecord::GetList(const std::string&) const {
  return vexmor::Fail(err::Wrap(err::ErrUnsupportedOperation, "Array is not a supported partition type"));
}

Result<types::ValueMap> PartitionRowRecord::GetMap(const std::string&) const {
  return vexmor::Fail(err::Wrap(err::ErrUnsupportedOperation, "Map is not a supported partition type"));
}

Result<std::unique_ptr<types::RowRecord>> PartitionRowRecord::GetRecord(const std::string&) const {
  return vexmor::Fail(err::Wrap(err::ErrUnsupportedOperation, "Struct is not a supported partition type"));
}

}  // namespace deltorn
