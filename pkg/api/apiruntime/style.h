#pragma once
// Parameter styling of the OpenAPI client: path parameters in the style "simple" (not exploded),
// query parameters in the style "form" (exploded), header parameters in the style "simple", and
// the canonical query string.

#include <chrono>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "platform/errors/errors.h"

namespace vexmor::api::apiruntime {

// An OpenAPI date-time, kept in UTC.
using DateTime = std::chrono::sys_time<std::chrono::nanoseconds>;

// An OpenAPI string of format "byte": any bytes, carried in JSON as standard padded base64 text.
struct Bytes : std::string {
  using std::string::string;
  Bytes() = default;
  explicit Bytes(std::string s) : std::string(std::move(s)) {}
};

// RFC 3339 in UTC with "Z"; the fraction of a second only when it is not zero, without trailing
// zeros: "2024-05-01T10:00:00Z", "2024-05-01T10:00:00.25Z".
std::string FormatDateTime(DateTime t);
// RFC 3339 with any offset, converted to UTC.
Result<DateTime> ParseDateTime(std::string_view text);

std::string FormatFloat(double v);

// The text of a parameter value: texts as they are, truth values "true"/"false", numbers in
// decimal, date-times as FormatDateTime.
template <typename T>
std::string ParamText(const T& v) {
  if constexpr (std::is_same_v<T, bool>) {
    return v ? "true" : "false";
  } else if constexpr (std::is_integral_v<T>) {
    return std::to_string(v);
  } else if constexpr (std::is_floating_point_v<T>) {
    return FormatFloat(v);
  } else if constexpr (std::is_same_v<T, DateTime>) {
    return FormatDateTime(v);
  } else {
    return std::string(v);
  }
}

// The value of a parameter's text, the inverse of ParamText: texts as they are, truth values in
// Go's spellings ("true", "false", "1", "0", "t", "f", ...), integers in decimal within the type's
// range, numbers in decimal or exponent form, date-times in RFC 3339. Fails with the reason, as
// "value 'x' is not a valid integer".
Result<bool> ParseBoolText(std::string_view text);
Result<int64_t> ParseIntegerText(std::string_view text, int64_t min, int64_t max);
Result<double> ParseFloatText(std::string_view text);
template <typename T>
Result<T> ParseParamText(std::string_view text) {
  if constexpr (std::is_same_v<T, bool>) {
    return ParseBoolText(text);
  } else if constexpr (std::is_integral_v<T>) {
    auto v = ParseIntegerText(text, std::numeric_limits<T>::min(), std::numeric_limits<T>::max());
    if (!v) return Fail(v.error());
    return static_cast<T>(*v);
  } else if constexpr (std::is_floating_point_v<T>) {
    return ParseFloatText(text);
  } else if constexpr (std::is_same_v<T, DateTime>) {
    return ParseDateTime(text);
  } else {
    return T(text);
  }
}

// A path parameter, styled "simple": the value's text escaped as one path segment. A value that is
// "." or ".." as a whole has its dots escaped as well, so that it stays a segment of its own
// instead of being taken as a dot segment when the URL is resolved or read by the server.
std::string StylePathText(std::string_view text);
template <typename T>
std::string StylePath(const T& v) {
  return StylePathText(ParamText(v));
}

// Query values in the making; names map to their values in the order added.
class QueryValues {
 public:
  void Add(std::string_view name, std::string value) { values_[std::string(name)].push_back(std::move(value)); }
  bool empty() const { return values_.empty(); }
  // Names in ascending byte order, "name=value" pairs joined by "&", both query-escaped.
  std::string Encode() const;

 private:
  std::map<std::string, std::vector<std::string>> values_;
};

// A query parameter, styled "form" and exploded: one name=value pair per value, one per element of
// a list (a set but empty list gives one pair with an empty value); an unset optional adds nothing.
template <typename T>
void AddFormParam(QueryValues& q, std::string_view name, const T& v) {
  q.Add(name, ParamText(v));
}
template <typename T>
void AddFormParam(QueryValues& q, std::string_view name, const std::vector<T>& list) {
  if (list.empty()) q.Add(name, "");
  for (const auto& v : list) q.Add(name, ParamText(v));
}
template <typename T>
void AddFormParam(QueryValues& q, std::string_view name, const std::optional<T>& v) {
  if (v) AddFormParam(q, name, *v);
}

}  // namespace vexmor::api::apiruntime
