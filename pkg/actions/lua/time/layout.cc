/*
 * Writes a Unix time as text by a layout, and reads such text back into Unix nanoseconds. Both
 * directions are driven by NextChunk, which cuts a layout into literal text, one element and the
 * rest, and is called again on the rest until no element is left. Format appends the literal text
 * and then the rendered element. Parse matches the literal text with Skip, takes the element off
 * the front of the value, and gathers the parts in locals. Only after the whole layout is read
 * does it settle AM/PM, check the day and combine the parts, because elements may come in any
 * order.
 */
#include "pkg/actions/lua/time/layout.h"

#include <optional>

#include <fmt/format.h>

namespace vexmor::actions::lua::time {
namespace {

// What a layout element stands for. kNone is no element: it tells the loops in Format and Parse
// that the layout is used up.
enum class Std {
  kNone,
  kLongMonth,
  kMonth,
  kNumMonth,
  kZeroMonth,
  kLongWeekDay,
  kWeekDay,
  kDay,
  kUnderDay,
  kZeroDay,
  kHour,
  kHour12,
  kZeroHour12,
  kMinute,
  kZeroMinute,
  kSecond,
  kZeroSecond,
  kLongYear,
  kYear,
  kPM,
  kpm,
  kTZ,
  kISO8601TZ,
  kISO8601SecondsTZ,
  kISO8601ShortTZ,
  kISO8601ColonTZ,
  kISO8601ColonSecondsTZ,
  kNumTZ,
  kNumSecondsTZ,
  kNumShortTZ,
  kNumColonTZ,
  kNumColonSecondsTZ,
  kFracSecond0,
  kFracSecond9,
};

// Indexed from 0 while months count from 1, hence the - 1 in Format and the + 1 in Parse. The
// short names are the first three letters.
constexpr const char* kLongMonths[] = {"January", "February", "March",     "April",   "May",      "June",
                                       "July",    "August",   "September", "October", "November", "December"};
// Sunday is 0, which the weekday arithmetic in Format relies on.
constexpr const char* kLongDays[] = {"Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"};

// The views point into the layout that was cut, so its text must outlive the chunk.
struct Chunk {
  std::string_view prefix;  // literal text before the element
  Std std = Std::kNone;
  std::string_view element;  // the element's own text in the layout
  std::string_view suffix;   // the rest of the layout
  // The separator is not counted: ".000" has 3.
  size_t digits = 0;         // of a fraction element
};

// Keeps a short name from matching inside a longer word: "Jan" in "Janet" stays literal.
bool StartsLower(std::string_view s) { return !s.empty() && s[0] >= 'a' && s[0] <= 'z'; }
bool IsDigit(std::string_view s, size_t i) { return i < s.size() && s[i] >= '0' && s[i] <= '9'; }

// The first element of layout, as the reference instant spells its parts.
Chunk NextChunk(std::string_view layout) {
  // Cuts the layout around an element of n bytes at i.
  const auto at = [&](size_t i, size_t n, Std std) {
    return Chunk{layout.substr(0, i), std, layout.substr(i, n), layout.substr(i + n)};
  };
  const auto has = [&](size_t i, std::string_view s) { return layout.substr(i).starts_with(s); };
  for (size_t i = 0; i < layout.size(); i++) {
    switch (layout[i]) {
      case 'J':
        // The full name goes first, since "January" also begins with "Jan".
        if (has(i, "January")) return at(i, 7, Std::kLongMonth);
        if (has(i, "Jan") && !StartsLower(layout.substr(i + 3))) return at(i, 3, Std::kMonth);
        break;
      case 'M':
        if (has(i, "Monday")) return at(i, 6, Std::kLongWeekDay);
        if (has(i, "Mon") && !StartsLower(layout.substr(i + 3))) return at(i, 3, Std::kWeekDay);
        if (has(i, "MST")) return at(i, 3, Std::kTZ);
        break;
      case '0':
        // "01" to "06" are elements and the second digit picks the table entry: "03" gives index
        // 2, kZeroHour12. "00" or "07" match nothing here.
        if (i + 1 < layout.size() && layout[i + 1] >= '1' && layout[i + 1] <= '6') {
          constexpr Std kZeros[] = {Std::kZeroMonth,  Std::kZeroDay,    Std::kZeroHour12,
                                    Std::kZeroMinute, Std::kZeroSecond, Std::kYear};
          return at(i, 2, kZeros[layout[i + 1] - '1']);
        }
        break;
      case '1':
        // "15" must be tried before the lone 1, or it would read as a month followed by the
        // minute's or second's digit.
        if (has(i, "15")) return at(i, 2, Std::kHour);
        return at(i, 1, Std::kNumMonth);
      case '2':
        // Tried before the lone 2, which would otherwise take the year's first digit as the day.
        if (has(i, "2006")) return at(i, 4, Std::kLongYear);
        return at(i, 1, Std::kDay);
      case '_':
        if (has(i, "_2")) {
          // "_2006" is a literal "_" and the year.
          if (has(i + 1, "2006"))
            return Chunk{layout.substr(0, i + 1), Std::kLongYear, layout.substr(i + 1, 4), layout.substr(i + 5)};
          return at(i, 2, Std::kUnderDay);
        }
        break;
      case '3': return at(i, 1, Std::kHour12);
      case '4': return at(i, 1, Std::kMinute);
      case '5': return at(i, 1, Std::kSecond);
      case 'P':
        if (has(i, "PM")) return at(i, 2, Std::kPM);
        break;
      case 'p':
        if (has(i, "pm")) return at(i, 2, Std::kpm);
        break;
      case '-':
        // Longest first among forms that share a beginning: "-0700" is a prefix of "-070000", and
        // "-07" of all the others. A shorter form tried early would leave the remaining digits as
        // literal text.
        if (has(i, "-070000")) return at(i, 7, Std::kNumSecondsTZ);
        if (has(i, "-07:00:00")) return at(i, 9, Std::kNumColonSecondsTZ);
        if (has(i, "-0700")) return at(i, 5, Std::kNumTZ);
        if (has(i, "-07:00")) return at(i, 6, Std::kNumColonTZ);
        if (has(i, "-07")) return at(i, 3, Std::kNumShortTZ);
        break;
      case 'Z':
        // Same order as for '-', for the same reason.
        if (has(i, "Z070000")) return at(i, 7, Std::kISO8601SecondsTZ);
        if (has(i, "Z07:00:00")) return at(i, 9, Std::kISO8601ColonSecondsTZ);
        if (has(i, "Z0700")) return at(i, 5, Std::kISO8601TZ);
        if (has(i, "Z07:00")) return at(i, 6, Std::kISO8601ColonTZ);
        if (has(i, "Z07")) return at(i, 3, Std::kISO8601ShortTZ);
        break;
      case '.':
      case ',':
        // A separator and a run of 0s or 9s that no further digit follows: a fraction of a second.
        if (i + 1 < layout.size() && (layout[i + 1] == '0' || layout[i + 1] == '9')) {
          size_t j = i + 1;
          while (j < layout.size() && layout[j] == layout[i + 1]) j++;
          // In "04.05" the run of 0s is followed by 5, so the period stays literal and the scan
          // goes on to find "05", the seconds. ".000" at the end of a layout passes, with j - i =
          // 4 and digits = 3.
          if (!IsDigit(layout, j)) {
            Chunk c = at(i, j - i, layout[i + 1] == '0' ? Std::kFracSecond0 : Std::kFracSecond9);
            c.digits = j - i - 1;
            return c;
          }
        }
        break;
      default: break;
    }
  }
  // Nothing found: all the text is prefix, so the callers still handle trailing literal text
  // before they stop.
  return Chunk{layout, Std::kNone, {}, {}};
}

// Pads with zeros to width, not counting the sign: -5 at width 4 gives "-0005". Width 0 adds no
// padding.
void AppendInt(std::string& out, int64_t v, int width) {
  if (v < 0) {
    out += '-';
    v = -v;
  }
  out += fmt::format("{:0{}d}", v, width);
}

// The forms spelled with a leading Z in the layout, which write and accept a plain "Z" for UTC.
bool IsISOZone(Std s) {
  return s == Std::kISO8601TZ || s == Std::kISO8601SecondsTZ || s == Std::kISO8601ShortTZ ||
         s == Std::kISO8601ColonTZ || s == Std::kISO8601ColonSecondsTZ;
}

// Writes an offset given in seconds east of UTC. 19800 is 330 minutes: "+0530" for kNumTZ,
// "+05:30" for kNumColonTZ and "+05" for kNumShortTZ.
void AppendOffset(std::string& out, Std std, int32_t offset) {
  // Only the Z forms shorten zero; the numeric ones write it out, as "+0000".
  if (offset == 0 && IsISOZone(std)) {
    out += 'Z';
    return;
  }
  int32_t minutes = offset / 60, abs = offset;
  if (minutes < 0) {
    out += '-';
    minutes = -minutes;
    abs = -abs;
  } else {
    out += '+';
  }
  AppendInt(out, minutes / 60, 2);
  const bool colon = std == Std::kISO8601ColonTZ || std == Std::kNumColonTZ || std == Std::kISO8601ColonSecondsTZ ||
                     std == Std::kNumColonSecondsTZ;
  if (colon) out += ':';
  // The short forms stop at the hour, so any minutes of the offset are dropped.
  if (std != Std::kNumShortTZ && std != Std::kISO8601ShortTZ) AppendInt(out, minutes % 60, 2);
  if (std == Std::kISO8601SecondsTZ || std == Std::kNumSecondsTZ || std == Std::kNumColonSecondsTZ ||
      std == Std::kISO8601ColonSecondsTZ) {
    if (colon) out += ':';
    AppendInt(out, abs % 60, 2);
  }
}

}  // namespace

// Renders the instant in the zone's local time. nanos is expected in 0 to 999999999, since the
// fraction is cut from its nine-digit form.
std::string Format(int64_t unix_seconds, int32_t nanos, const Zone& zone, std::string_view layout) {
  const ZoneAt at = Lookup(zone, unix_seconds);
  // Local seconds, without overflow at the far ends of the range.
  const int64_t local = unix_seconds > 0 && at.offset > 0 && unix_seconds > INT64_MAX - at.offset ? INT64_MAX
                        : unix_seconds < 0 && at.offset < 0 && unix_seconds < INT64_MIN - at.offset
                            ? INT64_MIN
                            : unix_seconds + at.offset;
  // Rounds down, so times before 1970 fall on the right day: local -1 gives day -1 and second
  // 86399, not day 0. Adding 1 before negating keeps INT64_MIN from overflowing in the negation.
  const int64_t days = local >= 0 ? local / 86400 : -((-(local + 1)) / 86400) - 1;
  const int64_t second_of_day = local - days * 86400;
  const Civil date = CivilFromDays(days);
  const int64_t hour = second_of_day / 3600, minute = second_of_day / 60 % 60, second = second_of_day % 60;
  // Day 0, 1970-01-01, was a Thursday, index 4. The + 7 lifts a negative remainder: day -1 gives
  // (-1 + 7 + 4) % 7 = 3, Wednesday.
  const int64_t weekday = ((days % 7) + 7 + 4) % 7;

  std::string out;
  for (Chunk c = NextChunk(layout);; c = NextChunk(c.suffix)) {
    // Added before the test for kNone, or the literal text after the last element would be lost.
    out += c.prefix;
    if (c.std == Std::kNone) break;
    switch (c.std) {
      // The sign is dropped: year 2024 gives "24" and year -44 gives "44".
      case Std::kYear: AppendInt(out, (date.year < 0 ? -date.year : date.year) % 100, 2); break;
      case Std::kLongYear: AppendInt(out, date.year, 4); break;
      case Std::kMonth: out += std::string_view(kLongMonths[date.month - 1]).substr(0, 3); break;
      case Std::kLongMonth: out += kLongMonths[date.month - 1]; break;
      case Std::kNumMonth: AppendInt(out, date.month, 0); break;
      case Std::kZeroMonth: AppendInt(out, date.month, 2); break;
      case Std::kWeekDay: out += std::string_view(kLongDays[weekday]).substr(0, 3); break;
      case Std::kLongWeekDay: out += kLongDays[weekday]; break;
      case Std::kDay: AppendInt(out, date.day, 0); break;
      case Std::kUnderDay:
        if (date.day < 10) out += ' ';
        AppendInt(out, date.day, 0);
        break;
      case Std::kZeroDay: AppendInt(out, date.day, 2); break;
      case Std::kHour: AppendInt(out, hour, 2); break;
      // Hours 0 and 12 both show as 12, and 13 shows as 1.
      case Std::kHour12: AppendInt(out, hour % 12 == 0 ? 12 : hour % 12, 0); break;
      case Std::kZeroHour12: AppendInt(out, hour % 12 == 0 ? 12 : hour % 12, 2); break;
      case Std::kMinute: AppendInt(out, minute, 0); break;
      case Std::kZeroMinute: AppendInt(out, minute, 2); break;
      case Std::kSecond: AppendInt(out, second, 0); break;
      case Std::kZeroSecond: AppendInt(out, second, 2); break;
      case Std::kPM: out += hour >= 12 ? "PM" : "AM"; break;
      case Std::kpm: out += hour >= 12 ? "pm" : "am"; break;
      case Std::kTZ:
        if (!at.abbreviation.empty()) {
          out += at.abbreviation;
        } else {  // no name for this zone: the -0700 form
          AppendOffset(out, Std::kNumTZ, at.offset);
        }
        break;
      case Std::kFracSecond0:
      case Std::kFracSecond9: {
        // Padding to nine digits first puts the leading zeros in place, and the cut truncates
        // without rounding: 5000000 under ".000" gives "005".
        std::string digits = fmt::format("{:09d}", nanos).substr(0, c.digits);
        if (c.std == Std::kFracSecond9) {
          while (!digits.empty() && digits.back() == '0') digits.pop_back();
          // With nothing left but zeros the separator goes too. The break leaves only the switch,
          // so the layout continues.
          if (digits.empty()) break;
        }
        // The separator is the one the layout used, a period or a comma.
        out += c.element[0];
        out += digits;
        break;
      }
      default: AppendOffset(out, c.std, at.offset); break;
    }
  }
  return out;
}

namespace {

// Go's time quoting: double quotes, \" and \\ escaped, every byte outside printable ASCII as \xNN.
std::string Quote(std::string_view s) {
  // Appended byte by byte: a formatting call per byte costs seconds on a text of megabytes.
  constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  // Room for text that needs no escapes; each escape makes the string longer than this.
  out.reserve(s.size() + 2);
  for (unsigned char c : s) {
    if (c >= 0x80 || c < ' ') {
      out += "\\x";
      // High half first: a newline, 0x0A, becomes \x0a. The unsigned loop variable keeps c >> 4
      // within 0 to 15.
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
      continue;
    }
    if (c == '"' || c == '\\') out += '\\';
    out += static_cast<char>(c);
  }
  return out + "\"";
}

// One or two digits; exactly two when fixed.
std::optional<int64_t> GetNum(std::string_view& s, bool fixed) {
  // IsDigit is false past the end, so empty text fails here. On failure s is left as it was; on
  // success the digits are taken off it. Without fixed, "7:30" gives 7 and "123" gives 12, leaving
  // "3".
  if (!IsDigit(s, 0)) return std::nullopt;
  if (!IsDigit(s, 1)) {
    if (fixed) return std::nullopt;
    const int64_t v = s[0] - '0';
    s.remove_prefix(1);
    return v;
  }
  const int64_t v = (s[0] - '0') * 10 + (s[1] - '0');
  s.remove_prefix(2);
  return v;
}

// Leading decimal digits (at least one), bounded so they cannot overflow.
std::optional<int64_t> LeadingInt(std::string_view& s) {
  int64_t v = 0;
  size_t i = 0;
  for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; i++) {
    // At or below this bound v * 10 + 9 still fits in 64 bits. The return comes before s is
    // shortened, so the caller's view does not move.
    if (v > (INT64_MAX - 9) / 10) return std::nullopt;
    v = v * 10 + (s[i] - '0');
  }
  if (i == 0) return std::nullopt;
  s.remove_prefix(i);
  return v;
}

// An optional sign and then digits to the very end: "-12" gives -12, while "12a" and "+" fail. s
// is a copy, so the caller's view stays put.
std::optional<int64_t> Atoi(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  auto v = LeadingInt(s);
  if (!v || !s.empty()) return std::nullopt;
  return negative ? -*v : *v;
}

// The index of the name value begins with, compared without regard to ASCII case.
std::optional<int64_t> Lookup(const char* const* names, size_t count, std::string_view& value, size_t length) {
  // A length of 3 compares the short names, 0 the full ones. On a match the name is taken off
  // value: "may 5" at length 3 gives 4 and leaves " 5". What follows the name is not looked at.
  for (size_t i = 0; i < count; i++) {
    const std::string_view name = std::string_view(names[i]).substr(0, length == 0 ? std::string_view::npos : length);
    if (value.size() < name.size()) continue;
    bool same = true;
    for (size_t k = 0; k < name.size() && same; k++) {
      // Setting bit 0x20 folds the case of ASCII letters: 'J' is 0x4A and 'j' is 0x6A, and both
      // become 0x6A.
      same = (value[k] | 0x20) == (name[k] | 0x20) && ((value[k] | 0x20) >= 'a' && (value[k] | 0x20) <= 'z');
    }
    if (same) {
      value.remove_prefix(name.size());
      return static_cast<int64_t>(i);
    }
  }
  return std::nullopt;
}

// [+-] and at most 12 hours, as a zone abbreviation may carry it (GMT+3); the length, 0 for none.
size_t SignedOffsetLength(std::string_view value) {
  if (value.empty() || (value[0] != '-' && value[0] != '+')) return 0;
  std::string_view rest = value.substr(1);
  auto v = LeadingInt(rest);
  // "+3" gives length 2. "+13" gives 0, so after "GMT" it is not taken and stays in the value.
  if (!v || *v > 12) return 0;
  return value.size() - rest.size();
}

// The length of the zone abbreviation value begins with, if it looks like one.
std::optional<size_t> TimeZoneLength(std::string_view value) {
  if (value.size() < 3) return std::nullopt;
  // These mixed-case names would fail the count of capitals below.
  if (value.starts_with("ChST") || value.starts_with("MeST")) return 4;
  if (value.starts_with("GMT")) return 3 + SignedOffsetLength(value.substr(3));
  if (value[0] == '+' || value[0] == '-') {
    const size_t n = SignedOffsetLength(value);
    if (n == 0) return std::nullopt;
    return n;
  }
  // Counts up to six though five is the longest accepted, so that a run of six or more is refused
  // instead of being cut to five.
  size_t upper = 0;
  while (upper < 6 && upper < value.size() && value[upper] >= 'A' && value[upper] <= 'Z') upper++;
  if (upper == 3) return 3;
  // Four or five letters must end in T, as in "CEST"; WITA is the one exception. Three capitals
  // pass whatever they are.
  if (upper == 4 && (value[3] == 'T' || value.starts_with("WITA"))) return 4;
  if (upper == 5 && value[4] == 'T') return 5;
  return std::nullopt;
}

// Literal layout text: blanks match any run of blanks, everything else itself.
bool Skip(std::string_view& value, std::string_view prefix) {
  // Consumes value as it goes, even when it fails, so the caller's error shows where the match
  // stopped: "2024/01" against "2006-01" reports "/01" as "-".
  while (!prefix.empty()) {
    if (prefix[0] == ' ') {
      // A blank in the layout needs a blank in the value unless the value has ended, in which case
      // it matches nothing.
      if (!value.empty() && value[0] != ' ') return false;
      while (!prefix.empty() && prefix[0] == ' ') prefix.remove_prefix(1);
      while (!value.empty() && value[0] == ' ') value.remove_prefix(1);
      continue;
    }
    if (value.empty() || value[0] != prefix[0]) return false;
    prefix.remove_prefix(1);
    value.remove_prefix(1);
  }
  return true;
}

bool CommaOrPeriod(char c) { return c == '.' || c == ','; }

// value[0] is the separator, value[1, n) the digits; nanoseconds from the first nine of them.
std::optional<int64_t> Nanoseconds(std::string_view value, size_t n) {
  // Reads value[0] unchecked, so callers must pass at least n bytes, and n must be at least 1.
  if (!CommaOrPeriod(value[0])) return std::nullopt;
  // Digits beyond the ninth are cut off, not rounded.
  if (n > 10) n = 10;
  auto v = Atoi(value.substr(1, n - 1));
  if (!v || *v < 0) return std::nullopt;
  int64_t ns = *v;
  // Scales to nine digits: ".5" has n = 2 and value 5, and eight rounds of the loop give
  // 500000000.
  for (size_t i = n; i < 10; i++) ns *= 10;
  return ns;
}

}  // namespace

// Returns Unix nanoseconds. Parts the layout lacks default to year 0, January 1, midnight and UTC.
Result<int64_t> Parse(std::string_view layout_in, std::string_view value_in) {
  // These views shrink during the loop, while layout_in and value_in stay whole for the error
  // texts.
  std::string_view layout = layout_in, value = value_in;
  const auto cannot = [&](std::string_view value_elem, std::string_view layout_elem) {
    return errors::New("parsing time " + Quote(value_in) + " as " + Quote(layout_in) + ": cannot parse " +
                       Quote(value_elem) + " as " + Quote(layout_elem));
  };
  const auto message = [&](const std::string& text) { return errors::New("parsing time " + Quote(value_in) + text); };

  bool am = false, pm = false;
  // -1 marks a month or day that was never read, so that a 0 in the text can still be refused.
  int64_t year = 0, month = -1, day = -1, hour = 0, minute = 0, second = 0, nanos = 0;
  std::optional<int64_t> zone_offset;
  for (;;) {
    const Chunk c = NextChunk(layout);
    if (!Skip(value, c.prefix)) return Fail(cannot(value, c.prefix));
    if (c.std == Std::kNone) {
      // The layout is finished, so whatever is left of the value is an error.
      if (!value.empty()) return Fail(message(": extra text: " + Quote(value)));
      break;
    }
    // Moved on before the switch, because the seconds case looks ahead at the next element in
    // layout.
    layout = c.suffix;
    // The value as it was before this element; a case may take bytes off value and still fail.
    const std::string_view hold = value;
    // Names the part that was well formed but out of bounds. When set, it takes precedence over ok
    // below.
    std::string range;
    bool ok = true;
    // Returns whether a number was read, so the && in the cases tests bounds on fresh values only.
    const auto num = [&](bool fixed, int64_t& out) {
      auto v = GetNum(value, fixed);
      ok = v.has_value();
      if (ok) out = *v;
      return ok;
    };
    switch (c.std) {
      case Std::kYear:
        if (value.size() < 2 || !(ok = IsDigit(value, 0) && IsDigit(value, 1))) {
          ok = false;
          break;
        }
        year = (value[0] - '0') * 10 + (value[1] - '0');
        // Two-digit years run from 1969 to 2068: 69 gives 1969 and 68 gives 2068.
        year += year >= 69 ? 1900 : 2000;
        value.remove_prefix(2);
        break;
      case Std::kLongYear: {
        // Atoi would accept a sign, so the first byte must be a digit. Exactly four bytes are
        // taken, and "20a4" then fails in Atoi.
        if (value.size() < 4 || !IsDigit(value, 0)) {
          ok = false;
          break;
        }
        auto v = Atoi(value.substr(0, 4));
        ok = v.has_value();
        if (ok) year = *v;
        value.remove_prefix(4);
        break;
      }
      case Std::kMonth:
      case Std::kLongMonth: {
        auto m = Lookup(kLongMonths, 12, value, c.std == Std::kMonth ? 3 : 0);
        ok = m.has_value();
        if (ok) month = *m + 1;
        break;
      }
      case Std::kNumMonth:
      case Std::kZeroMonth:
        // The zero-padded form insists on two digits; the plain one takes one or two.
        if (num(c.std == Std::kZeroMonth, month) && (month <= 0 || month > 12)) range = "month";
        break;
      case Std::kWeekDay:
      case Std::kLongWeekDay:  // read for checking only
        ok = Lookup(kLongDays, 7, value, c.std == Std::kWeekDay ? 3 : 0).has_value();
        break;
      case Std::kDay:
      case Std::kUnderDay:
      case Std::kZeroDay:
        // One padding blank is optional here, as Format writes it for days below 10.
        if (c.std == Std::kUnderDay && !value.empty() && value[0] == ' ') value.remove_prefix(1);
        num(c.std == Std::kZeroDay, day);  // any one or two digits; the date is checked at the end
        break;
      case Std::kHour:
        if (num(false, hour) && hour >= 24) range = "hour";
        break;
      case Std::kHour12:
      case Std::kZeroHour12:
        if (num(c.std == Std::kZeroHour12, hour) && hour > 12) range = "hour";
        break;
      case Std::kMinute:
      case Std::kZeroMinute:
        if (num(c.std == Std::kZeroMinute, minute) && minute >= 60) range = "minute";
        break;
      case Std::kSecond:
      case Std::kZeroSecond: {
        if (!num(c.std == Std::kZeroSecond, second)) break;
        if (second >= 60) {
          range = "second";
          break;
        }
        // A fraction right after the seconds is taken even where the layout has none.
        if (value.size() >= 2 && CommaOrPeriod(value[0]) && IsDigit(value, 1)) {
          // If the layout's next element is a fraction, it must be left for that case to read.
          // Otherwise "07.25" under "05" sets second to 7 and nanos to 250000000.
          const Std next = NextChunk(layout).std;
          if (next == Std::kFracSecond0 || next == Std::kFracSecond9) break;
          size_t n = 2;
          while (IsDigit(value, n)) n++;
          auto ns = Nanoseconds(value, n);
          ok = ns.has_value();
          if (ok) nanos = *ns;
          value.remove_prefix(n);
        }
        break;
      }
      case Std::kPM:
      case Std::kpm: {
        const std::string_view p = value.substr(0, 2);
        // The layout's case decides: under "PM" a lowercase "pm" is refused, and the other way
        // round.
        const bool upper = c.std == Std::kPM;
        if (value.size() < 2)
          ok = false;
        else if (p == (upper ? "PM" : "pm"))
          pm = true;
        else if (p == (upper ? "AM" : "am"))
          am = true;
        else
          ok = false;
        if (ok) value.remove_prefix(2);
        break;
      }
      case Std::kTZ: {
        if (value.starts_with("UTC")) {
          value.remove_prefix(3);
          zone_offset = 0;
          break;
        }
        // An abbreviation names no offset this parser could trust; the time stays UTC.
        auto n = TimeZoneLength(value);
        ok = n.has_value();
        if (ok) value.remove_prefix(*n);
        break;
      }
      case Std::kFracSecond0: {
        // The digit count is fixed by the layout: ".000" takes a separator and three digits, so
        // ".5" is too short.
        const size_t n = 1 + c.digits;
        if (value.size() < n) {
          ok = false;
          break;
        }
        auto ns = Nanoseconds(value, n);
        ok = ns.has_value();
        if (ok) nanos = *ns;
        value.remove_prefix(n);
        break;
      }
      case Std::kFracSecond9: {
        // Unlike the 0 form, this one may be missing and takes as many digits as there are,
        // however many 9s the layout has.
        if (value.size() < 2 || !CommaOrPeriod(value[0]) || !IsDigit(value, 1)) break;  // omitted
        size_t n = 1;
        while (IsDigit(value, n)) n++;
        auto ns = Nanoseconds(value, n);
        ok = ns.has_value();
        if (ok) nanos = *ns;
        value.remove_prefix(n);
        break;
      }
      default: {  // numeric offsets, and the ISO forms that also take Z
        if (IsISOZone(c.std) && !value.empty() && value[0] == 'Z') {
          value.remove_prefix(1);
          zone_offset = 0;
          break;
        }
        const bool colon = c.std == Std::kISO8601ColonTZ || c.std == Std::kNumColonTZ;
        const bool shrt = c.std == Std::kNumShortTZ || c.std == Std::kISO8601ShortTZ;
        const bool colon_seconds = c.std == Std::kISO8601ColonSecondsTZ || c.std == Std::kNumColonSecondsTZ;
        const bool seconds = c.std == Std::kISO8601SecondsTZ || c.std == Std::kNumSecondsTZ;
        // Bytes the form takes, sign included: "+05:30" is 6, "+05" is 3, "+05:30:00" is 9,
        // "+053000" is 7 and "+0530" is 5.
        const size_t need = colon ? 6 : shrt ? 3 : colon_seconds ? 9 : seconds ? 7 : 5;
        if (value.size() < need || (colon && value[3] != ':') ||
            (colon_seconds && (value[3] != ':' || value[6] != ':'))) {
          ok = false;
          break;
        }
        // The "00" defaults let forms without minutes or seconds pass the same two-digit checks as
        // the others.
        std::string_view hh = value.substr(1, 2), mm = "00", ss = "00";
        if (colon || colon_seconds)
          mm = value.substr(4, 2);
        else if (!shrt)
          mm = value.substr(3, 2);
        if (colon_seconds)
          ss = value.substr(7, 2);
        else if (seconds)
          ss = value.substr(5, 2);
        const char sign = value[0];
        value.remove_prefix(need);
        int64_t h = 0, m = 0, s = 0;
        auto two = [](std::string_view d, int64_t& out) {
          auto v = GetNum(d, true);
          if (v) out = *v;
          return v.has_value();
        };
        ok = two(hh, h) && two(mm, m) && two(ss, s);
        if (h > 24) range = "time zone offset hour";
        if (m > 60) range = "time zone offset minute";
        if (s > 60) range = "time zone offset second";
        if (sign != '+' && sign != '-') ok = false;
        // Seconds east of UTC: "-03:30" gives -((3 * 60 + 30) * 60) = -12600.
        zone_offset = (sign == '-' ? -1 : 1) * ((h * 60 + m) * 60 + s);
        break;
      }
    }
    if (!range.empty()) return Fail(message(": " + range + " out of range"));
    if (!ok) return Fail(cannot(hold, c.element));
  }
  // Done after the loop because the AM/PM mark may stand before the hour. 1 PM becomes 13, 12 PM
  // stays 12 and 12 AM becomes 0.
  if (pm && hour < 12)
    hour += 12;
  else if (am && hour == 12)
    hour = 0;
  if (month < 0) month = 1;
  if (day < 0) day = 1;
  // Needs the final month and year, which may follow the day in the layout: February 30 is caught
  // here. month is within 1 to 12 by now, from its range check or the default.
  if (day < 1 || day > DaysIn(static_cast<unsigned>(month), year)) return Fail(message(": day out of range"));
  // Still local time; subtracting the offset below turns it into UTC, so 12:00 at +02:00 counts as
  // 10:00.
  const int64_t seconds_of_day = hour * 3600 + minute * 60 + second;
  // Unix nanoseconds, wrapping as a 64-bit count would beyond its range.
  const uint64_t secs =
      static_cast<uint64_t>(DaysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) * 86400 +
                            seconds_of_day - zone_offset.value_or(0));
  // Multiplied as unsigned, where overflow wraps by definition; in signed arithmetic it would be
  // undefined.
  return static_cast<int64_t>(secs * 1'000'000'000u + static_cast<uint64_t>(nanos));
}

}  // namespace vexmor::actions::lua::time
