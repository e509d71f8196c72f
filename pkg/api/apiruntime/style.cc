/*
 * Converts parameter values to text and back, and builds the escaped pieces of a URL from them.
 * Each parser accepts a text only as a whole and otherwise returns an error that quotes it.
 * ParseDateTime reads back what FormatDateTime writes and also takes other offsets, which it
 * converts to UTC. Escaping is left to the functions of url.h, while QueryValues::Encode decides
 * the order and the joining of the pairs.
 */
#include "pkg/api/apiruntime/style.h"

#include <charconv>
#include <system_error>

#include <fmt/format.h>

#include "pkg/api/apiruntime/url.h"

namespace vexmor::api::apiruntime {

namespace {

// Reads exactly n digits at text[pos...]; -1 when they are not all digits.
int Digits(std::string_view text, size_t pos, size_t n) {
  // A position past the end gives -1 too, so callers may probe a short text without checking its
  // length first.
  if (pos + n > text.size()) return -1;
  int v = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (text[i] < '0' || text[i] > '9') return -1;
    v = v * 10 + (text[i] - '0');
  }
  return v;
}

}  // namespace

Result<bool> ParseBoolText(std::string_view text) {
  for (std::string_view yes : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (text == yes) return true;
  }
  for (std::string_view no : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (text == no) return false;
  }
  return Fail(errors::Errorf("value '{}' is not a valid boolean", text));
}

Result<int64_t> ParseIntegerText(std::string_view text, int64_t min, int64_t max) {
  int64_t v = 0;
  const char* end = text.data() + text.size();
  const auto [ptr, ec] = std::from_chars(text.data(), end, v);
  // from_chars takes no leading space or "+", and reports a number beyond int64 through ec. The
  // ptr test refuses "12x", and the bounds narrow the range: "300" fails for -128 to 127.
  if (ec != std::errc() || ptr != end || v < min || v > max) {
    return Fail(errors::Errorf("value '{}' is not a valid integer", text));
  }
  return v;
}

Result<double> ParseFloatText(std::string_view text) {
  double v = 0;
  const char* end = text.data() + text.size();
  const auto [ptr, ec] = std::from_chars(text.data(), end, v);
  // "1e3" is read whole; "1.5x" stops early at the "x" and "1e999" is out of range, so both fail.
  if (ec != std::errc() || ptr != end) return Fail(errors::Errorf("value '{}' is not a valid number", text));
  return v;
}

std::string FormatDateTime(DateTime t) {
  using namespace std::chrono;
  // Rounding down, not towards zero, keeps the time of day non-negative before 1970: one
  // nanosecond before the epoch is 23:59:59.999999999 on 1969-12-31.
  const auto day = floor<days>(t);
  const year_month_day ymd{day};
  const hh_mm_ss hms{floor<nanoseconds>(t - day)};
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", static_cast<int>(ymd.year()),
                                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                                hms.hours().count(), hms.minutes().count(), hms.seconds().count());
  if (const auto frac = hms.subseconds().count(); frac != 0) {
    // Padding to nine digits keeps the place value: 250000000 becomes "25", and 1 becomes
    // "000000001". The loop ends because a non-zero fraction has a non-zero digit.
    std::string digits = fmt::format("{:09}", frac);
    while (digits.back() == '0') digits.pop_back();
    out += "." + digits;
  }
  return out + "Z";
}

Result<DateTime> ParseDateTime(std::string_view text) {
  using namespace std::chrono;
  auto bad = [&] { return Fail(errors::Errorf("parsing time \"{}\" as RFC 3339: bad format", text)); };
  const int y = Digits(text, 0, 4), mo = Digits(text, 5, 2), d = Digits(text, 8, 2);
  const int h = Digits(text, 11, 2), mi = Digits(text, 14, 2), s = Digits(text, 17, 2);
  // The digit tests must come first: s is non-negative only when the text has at least 19
  // characters, which keeps the separator lookups in bounds.
  if (y < 0 || mo < 0 || d < 0 || h < 0 || mi < 0 || s < 0 || text[4] != '-' || text[7] != '-' ||
      (text[10] != 'T' && text[10] != 't') || text[13] != ':' || text[16] != ':') {
    return bad();
  }
  const year_month_day ymd{year{y}, month{static_cast<unsigned>(mo)}, day{static_cast<unsigned>(d)}};
  // ok() refuses days the calendar lacks, such as 2023-02-29. A leap second written as 60 is
  // refused as well.
  if (!ymd.ok() || h > 23 || mi > 59 || s > 59) return bad();
  size_t pos = 19;
  int64_t nanos = 0;
  if (pos < text.size() && text[pos] == '.') {
    ++pos;
    int64_t scale = 100000000;
    const size_t start = pos;
    // The first digit counts 100000000 nanoseconds: ".25" gives 200000000 + 50000000. After nine
    // digits scale is 0, so further digits are accepted but add nothing.
    for (; pos < text.size() && text[pos] >= '0' && text[pos] <= '9'; ++pos) {
      nanos += (text[pos] - '0') * scale;
      scale /= 10;
    }
    if (pos == start) return bad();
  }
  minutes offset{0};
  if (pos < text.size() && (text[pos] == 'Z' || text[pos] == 'z')) {
    ++pos;
  } else if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
    const int oh = Digits(text, pos + 1, 2), om = Digits(text, pos + 4, 2);
    if (oh < 0 || om < 0 || pos + 3 >= text.size() || text[pos + 3] != ':') return bad();
    offset = minutes{oh * 60 + om} * (text[pos] == '-' ? -1 : 1);
    // Sign, two digits, colon and two digits.
    pos += 6;
  } else {
    return bad();
  }
  if (pos != text.size()) return bad();
  // The offset is how far local time is ahead of UTC, so it is subtracted: 12:00 at "+02:00" is
  // 10:00 UTC.
  return sys_days{ymd} + hours{h} + minutes{mi} + seconds{s} + nanoseconds{nanos} - offset;
}

std::string FormatFloat(double v) {
  char buf[512];
  // Fixed form never uses an exponent, so the largest doubles take 309 digits; hence the size of
  // the buffer.
  const auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  if (res.ec != std::errc()) return fmt::format("{}", v);
  return std::string(buf, res.ptr);
}

std::string StylePathText(std::string_view text) {
  if (text == ".") return "%2E";
  if (text == "..") return "%2E%2E";
  return PathSegmentEscape(text);
}

std::string QueryValues::Encode() const {
  std::string out;
  for (const auto& [name, values] : values_) {
    const std::string key = QueryEscape(name);
    for (const auto& value : values) {
      // Every pair adds at least its "=", so out is empty only before the first pair, even when
      // name and value are empty.
      if (!out.empty()) out += '&';
      out += key + "=" + QueryEscape(value);
    }
  }
  return out;
}

}  // namespace vexmor::api::apiruntime
