/*
 * Converts parsed configuration values into C++ types, one DecodeValue overload per target type.
 * Numbers pass through ParseInt or from_chars, while lists and maps decode their items through the
 * text overload. An overload assigns out only once the whole value has decoded, so a failure
 * leaves the caller's earlier value or default in place.
 */
#include "platform/settings/decode.h"

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <limits>

#include "platform/text/text.h"

namespace vexmor::settings {

namespace {

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\n' || s.front() == '\r'))
    s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\n' || s.back() == '\r'))
    s.remove_suffix(1);
  return s;
}

// Also used for values of a wrong kind in general, such as a list where a map is wanted.
Error NotScalar(const Value& v, std::string_view want) {
  return errors::Errorf("expected {}, got {}", want, v.Describe());
}

// Integers as a decimal, or with a 0x/0o/0b prefix, optionally signed.
Result<int64_t> ParseInt(std::string_view text) {
  // "-0x10" gives -16 and "0o17" gives 15, while "010" has no prefix letter and is decimal 10.
  std::string_view s = Trim(text);
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  int base = 10;
  // More than two characters are required so that a bare "0x" stays decimal and fails at the x.
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) base = 16;
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'o' || s[1] == 'O')) base = 8;
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'b' || s[1] == 'B')) base = 2;
  if (base != 10) s.remove_prefix(2);
  uint64_t magnitude = 0;
  // An unsigned target accepts no sign, so "--5" and "0x-5" fail. The end check rejects trailing
  // text, as in "5s".
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), magnitude, base);
  if (s.empty() || ec != std::errc() || end != s.data() + s.size()) {
    return Fail(errors::Errorf("cannot parse {:?} as an integer", std::string(text)));
  }
  // The negative side reaches one further, to 2^63. Negating in unsigned arithmetic avoids the
  // signed overflow that this value would cause.
  const uint64_t limit = negative ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
  if (magnitude > limit) return Fail(errors::Errorf("{:?} is out of range", std::string(text)));
  return negative ? static_cast<int64_t>(0 - magnitude) : static_cast<int64_t>(magnitude);
}

}  // namespace

Error DecodeValue(const Value& v, std::string& out) {
  if (v.kind != Value::Kind::kScalar) return NotScalar(v, "a text");
  // Text is taken as it stands; surrounding spaces are kept.
  out = v.text;
  return {};
}

Error DecodeValue(const Value& v, std::optional<std::string>& out) {
  std::string s;
  if (Error err = DecodeValue(v, s)) return err;
  // A value that is present sets the optional even when its text is empty.
  out = std::move(s);
  return {};
}

Error DecodeValue(const Value& v, int64_t& out) {
  if (v.kind != Value::Kind::kScalar) return NotScalar(v, "an integer");
  auto n = ParseInt(v.text);
  if (!n) return n.error();
  out = *n;
  return {};
}

Error DecodeValue(const Value& v, int32_t& out) {
  int64_t wide = 0;
  if (Error err = DecodeValue(v, wide)) return err;
  // Decoding at 64 bits first lets 3000000000 be reported as out of range instead of wrapping to a
  // negative number.
  if (wide < std::numeric_limits<int32_t>::min() || wide > std::numeric_limits<int32_t>::max()) {
    return errors::Errorf("{:?} is out of range", v.text);
  }
  out = static_cast<int32_t>(wide);
  return {};
}

Error DecodeValue(const Value& v, bool& out) {
  if (v.kind != Value::Kind::kScalar) return NotScalar(v, "a boolean");
  static const char* const kTrue[] = {"1", "t", "T", "true", "TRUE", "True"};
  // Empty text counts as false. Matching is exact, so "yes" and " true" are errors.
  static const char* const kFalse[] = {"0", "f", "F", "false", "FALSE", "False", ""};
  for (const char* t : kTrue) {
    if (v.text == t) return out = true, Error{};
  }
  for (const char* f : kFalse) {
    if (v.text == f) return out = false, Error{};
  }
  return errors::Errorf("cannot parse {:?} as a boolean", v.text);
}

Error DecodeValue(const Value& v, double& out) {
  if (v.kind != Value::Kind::kScalar) return NotScalar(v, "a number");
  std::string_view s = Trim(v.text);
  double d = 0;
  // from_chars ignores the locale, so the decimal separator is always a point. It takes no leading
  // plus sign.
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), d);
  if (s.empty() || ec != std::errc() || end != s.data() + s.size()) {
    return errors::Errorf("cannot parse {:?} as a number", v.text);
  }
  out = d;
  return {};
}

Error DecodeValue(const Value& v, std::chrono::nanoseconds& out) {
  if (v.kind != Value::Kind::kScalar) return NotScalar(v, "a duration");
  // Text such as "5s" is no integer, so it falls through to ParseDuration below; so does a value
  // that is not plain.
  if (v.plain) {
    // A bare number would count nanoseconds: "run_interval: 5" meant as seconds would run a loop
    // five times a microsecond. Durations take a unit, as they must in the environment and in
    // quotes; only zero needs none.
    if (auto n = ParseInt(v.text)) {
      if (*n != 0) {
        return errors::Errorf("{} is a number without a unit; write a duration such as {}s or {}ms", v.text, v.text,
                              v.text);
      }
      out = std::chrono::nanoseconds(0);
      return {};
    }
  }
  auto d = text::ParseDuration(v.text);
  if (!d) return d.error();
  out = *d;
  return {};
}

Error DecodeValue(const Value& v, std::vector<std::string>& out) {
  std::vector<std::string> result;
  if (v.kind == Value::Kind::kList) {
    for (const auto& item : v.items) {
      std::string s;
      if (Error err = DecodeValue(item, s)) return err;
      result.push_back(std::move(s));
    }
  } else {
    // A single text becomes a list of one and is not split at commas: "a,b" stays one item.
    std::string s;
    if (Error err = DecodeValue(v, s)) return err;
    result.push_back(std::move(s));
  }
  out = std::move(result);
  return {};
}

// "a=1, b=x=y" gives a as 1 and b as "x=y": only the first equals sign splits an item, and spaces
// around keys and values are dropped. A repeated key keeps its last value. A trailing comma leaves
// an empty item, which is an error.
Result<std::map<std::string, std::string>> DecodeStringToMap(std::string_view text) {
  std::map<std::string, std::string> result;
  if (text.empty()) return result;
  size_t start = 0;
  for (;;) {
    size_t comma = text.find(',', start);
    std::string_view item =
        text.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    size_t eq = item.find('=');
    if (eq == std::string_view::npos) {
      // The sentinel is attached as a cause, so callers can recognise this error without comparing
      // messages.
      return Fail(
          errors::WithCauses(fmt::format("{}: {}", ErrInvalidKeyValuePair.Message(), item), {ErrInvalidKeyValuePair}));
    }
    result[std::string(Trim(item.substr(0, eq)))] = std::string(Trim(item.substr(eq + 1)));
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return result;
}

Error DecodeValue(const Value& v, std::map<std::string, std::string>& out) {
  // A map may also be written as one text of key=value pairs.
  if (v.kind == Value::Kind::kScalar) {
    auto m = DecodeStringToMap(v.text);
    if (!m) return m.error();
    out = std::move(*m);
    return {};
  }
  if (v.kind != Value::Kind::kMap) return NotScalar(v, "a map");
  std::map<std::string, std::string> result;
  for (const auto& [k, item] : v.entries) {
    std::string s;
    // The wrapping names the key, which the inner error does not know.
    if (Error err = DecodeValue(item, s)) return errors::Wrapf(err, "key {:?}", k);
    result[k] = std::move(s);
  }
  out = std::move(result);
  return {};
}

Error DecodeValue(const Value& v, Value& out) {
  // Copies the value undecoded, so a caller can inspect its kind and decode it later.
  out = v;
  return {};
}

Error Decoder::Err() const {
  if (errors_.empty()) return {};
  // A single error is returned as it is; only several are joined.
  if (errors_.size() == 1) return errors_.front();
  return errors::Join(errors_);
}

}  // namespace vexmor::settings
