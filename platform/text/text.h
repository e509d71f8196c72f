#pragma once
// The texts in which the system writes and reads durations, times, quoted strings and numbers.
// Each follows the form Go programs print, so that configuration files, log lines and messages read
// the same as those of the other vexmor services.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "platform/errors/errors.h"

namespace vexmor::text {

using Duration = std::chrono::nanoseconds;
using Time = std::chrono::time_point<std::chrono::system_clock, std::chrono::nanoseconds>;

// "1h2m3.5s", "1m0s", "1.5s", "500ms", "1µs", "7ns", "0s", "-1m30s": hours, minutes and seconds with
// larger zero units left out; under one second in ms, µs or ns with a trimmed decimal fraction.
std::string FormatDuration(Duration d);

// A duration that fmt writes in FormatDuration's form: fmt::format("after {}", text::AsText(d)).
struct DurationText {
  Duration value;
};
inline DurationText AsText(Duration d) { return {d}; }

// Parses a signed sequence of decimal numbers, each with an optional fraction and a unit ("ns",
// "us", "µs", "ms", "s", "m", "h"): "1m30s", "1.5h", "-300ms", "0". Errors ("time: invalid
// duration \"x\"", "time: missing unit in duration \"1\"", "time: unknown unit \"d\" in duration
// \"1d\"") for anything else, and for values beyond about 292 years.
Result<Duration> ParseDuration(std::string_view s);

// RFC 3339 at whole seconds: "2006-01-02T15:04:05Z" in UTC (offset 0), else "...05+02:00".
// The offset is whole minutes east of UTC; the time is shown in that zone.
std::string FormatRFC3339(Time t, std::chrono::seconds utc_offset = {});
// RFC 3339 with the fraction of a second, trailing zeros trimmed and the dot dropped when nothing
// is left: "2006-01-02T15:04:05.5Z", "2006-01-02T15:04:05.000000001+02:00", "2006-01-02T15:04:05Z".
std::string FormatRFC3339Nano(Time t, std::chrono::seconds utc_offset = {});
// Parses either form: a four-digit year, "T", an optional fraction (digits beyond nanoseconds are
// dropped), then "Z" or "+hh:mm"/"-hh:mm". Fields out of range (month 13, 31 April, hour 24,
// second 60) are errors. The result is the instant; the offset is applied, not kept.
Result<Time> ParseRFC3339(std::string_view s);
// Offset of the process's local time zone (TZ) from UTC at t.
std::chrono::seconds LocalOffset(Time t);

// s double-quoted with Go's %q rules: \" and \\ escaped; \a \b \f \n \r \t \v; other control bytes
// and bytes that are not valid UTF-8 as \xNN; non-printable characters (other controls, spaces
// other than U+0020, format characters, private-use and non-characters) as \uNNNN or \UNNNNNNNN.
// Other characters are written as they are.
std::string Quote(std::string_view s);

// A float64 as Go's %v writes it: the shortest digits that read back exactly, in exponent form
// when the decimal exponent is below -4 or at least 6 ("1e+06", "1.5e-05", "123456", "0.5"),
// and "NaN", "+Inf", "-Inf".
std::string FormatFloat(double v);

// A byte string as %v writes one: its byte values in decimal, separated by blanks, in square
// brackets ("ab" gives "[97 98]", the empty string "[]").
std::string FormatByteList(std::string_view bytes);

// The standard base64 text of s (RFC 4648, with padding).
std::string Base64Encode(std::string_view s);
// The bytes of standard, padded base64 text; empty when the text is not that.
std::optional<std::string> Base64Decode(std::string_view s);

// s with the ASCII letters A-Z lower-cased; every other byte as it is (header names, schemes,
// setting keys: texts whose case rules are ASCII's, whatever the process's locale).
std::string ToLowerASCII(std::string_view s);
// Whether a and b are equal when ASCII letters are compared without case.
bool EqualFoldASCII(std::string_view a, std::string_view b);

}  // namespace vexmor::text

template <>
struct fmt::formatter<vexmor::text::DurationText> : fmt::formatter<std::string_view> {
  auto format(const vexmor::text::DurationText& d, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(vexmor::text::FormatDuration(d.value), ctx);
  }
};
