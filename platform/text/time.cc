/*
 * Converts between time points and RFC 3339 text. The two public formatters share one routine,
 * which shifts the instant by the UTC offset and prints the result as a wall clock followed by
 * that offset. Parsing runs the other way: it checks the shape from left to right, then the
 * calendar ranges, and finally subtracts the offset to get back to UTC. The system zone's offset
 * for a given instant is looked up separately, in the form the formatters take.
 */
#include <time.h>

#include <cstdint>

#include <fmt/format.h>

#include "platform/text/text.h"

namespace vexmor::text {
namespace {

using std::chrono::days;
using std::chrono::floor;
using std::chrono::seconds;

std::string Format(Time t, seconds utc_offset, bool with_fraction) {
  const Time local = t + utc_offset;
  // Flooring instead of truncating keeps times before 1970 right: one nanosecond before the epoch
  // falls on 1969-12-31 at 23:59:59, with a fraction of 999999999.
  const auto day = floor<days>(local);
  const std::chrono::year_month_day ymd{day};
  const std::chrono::hh_mm_ss hms{floor<seconds>(local - day)};
  const auto nanos = (local - floor<seconds>(local)).count();

  std::string out = fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", static_cast<int>(ymd.year()),
                                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                                hms.hours().count(), hms.minutes().count(), hms.seconds().count());
  if (with_fraction && nanos != 0) {
    // Nine padded digits keep the place value; 120000000 becomes .12 once trimmed. The trimming
    // loop stops before the dot because nanos is not zero here.
    std::string frac = fmt::format(".{:09d}", nanos);
    while (frac.back() == '0') frac.pop_back();
    out += frac;
  }
  const int64_t off_minutes = utc_offset.count() / 60;
  if (off_minutes == 0) {
    out += 'Z';
  } else {
    // The sign is printed apart, so the division works on a positive number: -330 minutes gives
    // -05:30.
    const int64_t abs_minutes = off_minutes < 0 ? -off_minutes : off_minutes;
    out += fmt::format("{}{:02d}:{:02d}", off_minutes < 0 ? '-' : '+', abs_minutes / 60, abs_minutes % 60);
  }
  return out;
}

// Reads exactly n digits at s[pos..]; false when they are not all digits.
bool Digits(std::string_view s, size_t pos, size_t n, int& out) {
  // Refuses a short text before any index is used. After a false return, out may hold a partial
  // number.
  if (pos + n > s.size()) return false;
  out = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    out = out * 10 + (s[i] - '0');
  }
  return true;
}

Error BadTime(std::string_view s, std::string_view why) {
  return errors::New(fmt::format("parsing time {} as RFC 3339: {}", Quote(s), why));
}

}  // namespace

std::string FormatRFC3339(Time t, seconds utc_offset) { return Format(t, utc_offset, false); }

std::string FormatRFC3339Nano(Time t, seconds utc_offset) { return Format(t, utc_offset, true); }

Result<Time> ParseRFC3339(std::string_view s) {
  // 2006-01-02T15:04:05[.frac](Z|+hh:mm|-hh:mm)
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  // Order matters: the length test comes before s[4] and the later direct indexes, and
  // short-circuiting stops at the first mismatch.
  if (!Digits(s, 0, 4, year) || s.size() < 19 || s[4] != '-' || !Digits(s, 5, 2, month) || s[7] != '-' ||
      !Digits(s, 8, 2, day) || s[10] != 'T' || !Digits(s, 11, 2, hour) || s[13] != ':' || !Digits(s, 14, 2, minute) ||
      s[16] != ':' || !Digits(s, 17, 2, second)) {
    return Fail(BadTime(s, "not of the form 2006-01-02T15:04:05Z07:00"));
  }
  size_t pos = 19;
  int64_t nanos = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    const size_t start = pos;
    // The first digit is worth 100000000ns. After nine digits the scale is 0, so further digits
    // are consumed but add nothing.
    int64_t scale = 100'000'000;
    for (; pos < s.size() && s[pos] >= '0' && s[pos] <= '9'; ++pos) {
      nanos += (s[pos] - '0') * scale;
      scale /= 10;
    }
    if (pos == start) return Fail(BadTime(s, "empty fraction of a second"));
  }
  seconds offset{0};
  if (pos < s.size() && s[pos] == 'Z') {
    ++pos;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    int oh = 0, om = 0;
    if (!Digits(s, pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' || !Digits(s, pos + 4, 2, om)) {
      return Fail(BadTime(s, "bad zone offset"));
    }
    if (oh > 23 || om > 59) return Fail(BadTime(s, "zone offset out of range"));
    // For example, -05:30 gives (5 * 60 + 30) * 60 * -1 = -19800 seconds. The sign is still at
    // pos, which moves on only afterwards.
    offset = seconds((oh * 60 + om) * 60 * (s[pos] == '-' ? -1 : 1));
    pos += 6;
  } else {
    return Fail(BadTime(s, "missing zone"));
  }
  if (pos != s.size()) return Fail(BadTime(s, "extra text after the zone"));

  const std::chrono::year_month_day ymd{std::chrono::year(year), std::chrono::month(static_cast<unsigned>(month)),
                                        std::chrono::day(static_cast<unsigned>(day))};
  // Tested before ok(), which also fails on a bad month and would then be reported as a bad day.
  if (month < 1 || month > 12) return Fail(BadTime(s, "month out of range"));
  if (!ymd.ok()) return Fail(BadTime(s, "day out of range"));
  if (hour > 23) return Fail(BadTime(s, "hour out of range"));
  if (minute > 59) return Fail(BadTime(s, "minute out of range"));
  if (second > 59) return Fail(BadTime(s, "second out of range"));

  const Time local = Time(std::chrono::sys_days(ymd)) + std::chrono::hours(hour) + std::chrono::minutes(minute) +
                     seconds(second) + std::chrono::nanoseconds(nanos);
  return local - offset;
}

// The offset depends on t, since a zone may change its offset during the year. If the conversion
// fails, the result is 0, which means UTC.
seconds LocalOffset(Time t) {
  const time_t secs =
      std::chrono::system_clock::to_time_t(std::chrono::time_point_cast<std::chrono::system_clock::duration>(t));
  struct tm tm {};
  if (localtime_r(&secs, &tm) == nullptr) return seconds(0);
  return seconds(tm.tm_gmtoff);
}

}  // namespace vexmor::text
