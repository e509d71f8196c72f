/*
 * Writes durations as unit text and reads them back. Formatting fills a buffer from its end
 * towards its start, smallest unit first, so digits come out of repeated division in the right
 * order. Parsing consumes a string_view from the front, one number and unit per round, and adds up
 * nanoseconds. Both work on an unsigned magnitude and treat the sign apart, because the most
 * negative value has no positive int64 counterpart.
 */
#include <cstdint>
#include <limits>

#include "platform/text/text.h"

namespace vexmor::text {
namespace {

constexpr uint64_t kMaxMagnitude = uint64_t{1} << 63;  // |min int64|

// Writes the `prec` lowest decimal digits of v as a fraction ending at `end`, trailing zeros (and
// the dot, when all are zero) left out. Returns the new start and v without those digits.
char* FormatFraction(char* end, uint64_t& v, int prec) {
  // Turns true at the first non-zero digit from the right; zeros after that are kept, so 1050 with
  // prec 3 gives ".05" and leaves 1.
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    const auto digit = static_cast<char>(v % 10);
    print = print || digit != 0;
    if (print) *--end = static_cast<char>('0' + digit);
    v /= 10;
  }
  if (print) *--end = '.';
  return end;
}

char* FormatInt(char* end, uint64_t v) {
  if (v == 0) {
    *--end = '0';
    return end;
  }
  for (; v > 0; v /= 10) *--end = static_cast<char>('0' + v % 10);
  return end;
}

Error InvalidDuration(std::string_view orig) { return errors::New("time: invalid duration " + Quote(orig)); }

// Leading [0-9]* of s as an integer; false on overflow.
bool LeadingInt(std::string_view& s, uint64_t& x) {
  size_t i = 0;
  x = 0;
  for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
    // Tested before multiplying, so x * 10 + 9 cannot wrap a uint64. The second test then lets
    // exactly 2^63 through, which a negative duration may need.
    if (x > kMaxMagnitude / 10) return false;
    x = x * 10 + static_cast<uint64_t>(s[i] - '0');
    if (x > kMaxMagnitude) return false;
  }
  s.remove_prefix(i);
  return true;
}

// Leading [0-9]* of s as the digits of a fraction: x / scale. Digits beyond what fits are ignored.
void LeadingFraction(std::string_view& s, uint64_t& x, double& scale) {
  size_t i = 0;
  x = 0;
  scale = 1;
  bool overflow = false;
  for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
    // Goes on consuming digits without using them; otherwise the rest would be taken for the start
    // of a unit.
    if (overflow) continue;
    if (x > (kMaxMagnitude - 1) / 10) {
      overflow = true;
      continue;
    }
    const uint64_t y = x * 10 + static_cast<uint64_t>(s[i] - '0');
    if (y > kMaxMagnitude) {
      overflow = true;
      continue;
    }
    x = y;
    scale *= 10;
  }
  s.remove_prefix(i);
}

// Zero stands for an unknown unit. Microseconds are accepted with the micro sign U+00B5 and with
// the Greek letter U+03BC.
uint64_t UnitNanos(std::string_view u) {
  if (u == "ns") return 1;
  if (u == "us" || u == "\u00b5s" || u == "\u03bcs") return 1'000;
  if (u == "ms") return 1'000'000;
  if (u == "s") return 1'000'000'000;
  if (u == "m") return 60'000'000'000;
  if (u == "h") return 3'600'000'000'000;
  return 0;
}

}  // namespace

std::string FormatDuration(Duration d) {
  char buf[32];
  char* const end = buf + sizeof(buf);
  char* w = end;
  const bool neg = d.count() < 0;
  uint64_t u = static_cast<uint64_t>(d.count());
  if (neg) u = ~u + 1;  // magnitude, also for the most negative value

  if (u < 1'000'000'000) {
    // Under a second: one unit, a fraction where needed.
    int prec = 0;
    *--w = 's';
    if (u == 0) {
      *--w = '0';
      return std::string(w, end);
    }
    if (u < 1'000) {
      *--w = 'n';
    } else if (u < 1'000'000) {
      // The fraction's digits are those below the unit: 1500 ns drops two zeros, writes ".5" and
      // leaves 1, for "1.5µs".
      prec = 3;
      *--w = '\xb5';
      *--w = '\xc2';  // U+00B5 micro sign
    } else {
      prec = 6;
      *--w = 'm';
    }
    w = FormatFraction(w, u, prec);
    w = FormatInt(w, u);
  } else {
    *--w = 's';
    // For 3723.5 s this writes ".5" and leaves 3723; the steps below write 3, then 62 % 60 = 2,
    // then 1, for "1h2m3.5s". Seconds are written even when zero, hence "1m0s".
    w = FormatFraction(w, u, 9);
    w = FormatInt(w, u % 60);
    u /= 60;
    if (u > 0) {
      *--w = 'm';
      w = FormatInt(w, u % 60);
      u /= 60;
      if (u > 0) {
        *--w = 'h';
        w = FormatInt(w, u);
      }
    }
  }
  if (neg) *--w = '-';
  return std::string(w, end);
}

Result<Duration> ParseDuration(std::string_view s) {
  const std::string_view orig = s;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // Zero is the one number accepted without a unit, with or without a sign.
  if (s == "0") return Duration::zero();
  if (s.empty()) return Fail(InvalidDuration(orig));

  uint64_t total = 0;
  while (!s.empty()) {
    if (!(s[0] == '.' || (s[0] >= '0' && s[0] <= '9'))) return Fail(InvalidDuration(orig));
    uint64_t whole = 0;
    const size_t before_int = s.size();
    if (!LeadingInt(s, whole)) return Fail(InvalidDuration(orig));
    // Digits are needed on at least one side of the dot: ".5s" and "1.s" pass, ".s" does not.
    const bool pre = before_int != s.size();

    uint64_t frac = 0;
    double scale = 1;
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      const size_t before_frac = s.size();
      LeadingFraction(s, frac, scale);
      post = before_frac != s.size();
    }
    if (!pre && !post) return Fail(InvalidDuration(orig));

    // The unit runs up to the next digit or dot, so "1h30m" yields "h" here and "m" in the next
    // round.
    size_t i = 0;
    while (i < s.size() && s[i] != '.' && !(s[i] >= '0' && s[i] <= '9')) ++i;
    if (i == 0) return Fail(errors::New("time: missing unit in duration " + Quote(orig)));
    const std::string_view unit_text = s.substr(0, i);
    s.remove_prefix(i);
    const uint64_t unit = UnitNanos(unit_text);
    if (unit == 0) {
      return Fail(errors::New("time: unknown unit " + Quote(unit_text) + " in duration " + Quote(orig)));
    }
    // Dividing the limit avoids a product that could wrap.
    if (whole > kMaxMagnitude / unit) return Fail(InvalidDuration(orig));
    uint64_t v = whole * unit;
    // For "1.5h", frac is 5 and scale 10, which adds 1.8e12 ns to the 3.6e12 of the whole hour.
    if (frac > 0) {
      // A double keeps fractions of an hour exact to the nanosecond.
      v += static_cast<uint64_t>(static_cast<double>(frac) * (static_cast<double>(unit) / scale));
      if (v > kMaxMagnitude) return Fail(InvalidDuration(orig));
    }
    if (v > kMaxMagnitude - total) return Fail(InvalidDuration(orig));
    total += v;
  }
  // Two's complement negation in unsigned arithmetic also turns a total of 2^63 into the lowest
  // int64. The same total without a minus sign is refused below.
  if (neg) return Duration(static_cast<int64_t>(~total + 1));
  if (total > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return Fail(InvalidDuration(orig));
  return Duration(static_cast<int64_t>(total));
}

}  // namespace vexmor::text
