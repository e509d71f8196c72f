/*
 * Pins down what the text helpers print and accept: durations, RFC 3339 times, quoted strings,
 * floats, base64, byte lists and ASCII case. Tables pair an input with its exact expected text or
 * value, so a change of one character in an output or error message fails a row. Formatting and
 * parsing are checked separately against literals as well as against each other, because a round
 * trip alone would miss a mistake that both directions share. The cases cluster at the edges of
 * the formats, such as the limits of 64-bit nanoseconds, rollover into another day and bytes that
 * are not UTF-8.
 */
#include "platform/text/text.h"

#include <cmath>
#include <limits>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace vexmor::text {
namespace {

using namespace std::chrono_literals;

// Below one second a single unit carries the fraction, so 1100ns becomes 1.1µs. From one second up
// the text is built from hours, minutes and seconds, and smaller units stay even when zero, as in
// 1h0m0s. The last row matters because the magnitude of the smallest int64 does not fit in a
// positive int64, so plain negation would overflow.
TEST(Duration, FormatsLikeGo) {
  const struct {
    Duration d;
    const char* want;
  } cases[] = {
      {0ns, "0s"},
      {1ns, "1ns"},
      {1100ns, "1.1\u00b5s"},
      {1us, "1\u00b5s"},
      {500ms, "500ms"},
      {2200us, "2.2ms"},
      {1500ms, "1.5s"},
      {20s, "20s"},
      {1min, "1m0s"},
      {90s, "1m30s"},
      {1h, "1h0m0s"},
      {1h + 1ns, "1h0m0.000000001s"},
      {3h + 2min + 1500ms, "3h2m1.5s"},
      {-1min, "-1m0s"},
      {-1ns, "-1ns"},
      {Duration(std::numeric_limits<int64_t>::max()), "2562047h47m16.854775807s"},
      {Duration(std::numeric_limits<int64_t>::min()), "-2562047h47m16.854775808s"},
  };
  // The raw nanosecond count is printed on failure, which identifies the row even when the text is
  // wrong.
  for (const auto& c : cases) EXPECT_EQ(FormatDuration(c.d), c.want) << c.d.count();
}

// Zero may stand without a unit, and both the micro sign and the Greek mu are accepted for
// microseconds. The long fraction of an hour is about 1199999999999.9999999ns, so cutting it off
// exactly would land one nanosecond short of the 20 minutes wanted. The smallest int64 must parse
// although its digits without the sign exceed the largest one.
TEST(Duration, ParsesLikeGo) {
  const struct {
    const char* in;
    Duration want;
  } cases[] = {
      {"0", 0ns},
      {"-0", 0ns},
      {"20s", 20s},
      {"1m30s", 90s},
      {"1.5h", 90min},
      {"300ms", 300ms},
      {"-1m", -1min},
      {"+5s", 5s},
      {".5s", 500ms},
      {"1.s", 1s},
      {"1h2m3s4ms5us6ns", 1h + 2min + 3s + 4ms + 5us + 6ns},
      {"3\u00b5s", 3us},
      {"3\u03bcs", 3us},
      {"0.3333333333333333333h", 20min},
      {"9223372036854775807ns", Duration(std::numeric_limits<int64_t>::max())},
      {"-9223372036854775808ns", Duration(std::numeric_limits<int64_t>::min())},
  };
  for (const auto& c : cases) {
    auto got = ParseDuration(c.in);
    // Ends the test on failure, so the dereference below is reached only with a value present.
    ASSERT_TRUE(got.has_value()) << c.in << ": " << got.error().Message();
    EXPECT_EQ(*got, c.want) << c.in;
  }
}

// A unit runs up to the next number, which is why the space in "1m 30s" is reported as part of the
// unit "m ". 3000000h is about 1.08e19ns, above the int64 limit of about 9.22e18. In the last row
// the two magnitudes of 2^63 add up to 2^64, which wraps to 0 and would look like a valid result
// if only the parts were checked.
TEST(Duration, RejectsMalformedText) {
  const struct {
    const char* in;
    const char* want;
  } cases[] = {
      {"", "time: invalid duration \"\""},
      {"-", "time: invalid duration \"-\""},
      {"1", "time: missing unit in duration \"1\""},
      {"1d", "time: unknown unit \"d\" in duration \"1d\""},
      {"s", "time: invalid duration \"s\""},
      {".s", "time: invalid duration \".s\""},
      {"1m 30s", "time: unknown unit \"m \" in duration \"1m 30s\""},
      {"9223372036854775808ns", "time: invalid duration \"9223372036854775808ns\""},
      {"3000000h", "time: invalid duration \"3000000h\""},
      // Two halves that each fit but whose sum wraps around 64 bits.
      {"-9223372036854775808ns9223372036854775808ns",
       "time: invalid duration \"-9223372036854775808ns9223372036854775808ns\""},
  };
  for (const auto& c : cases) {
    auto got = ParseDuration(c.in);
    ASSERT_FALSE(got.has_value()) << c.in << " gave " << got->count();
    EXPECT_EQ(got.error().Message(), c.want);
  }
}

TEST(Duration, FormatsThroughFmt) {
  // The width applies to the finished text: 500ms has five characters, so a width of six adds one
  // space on the left.
  EXPECT_EQ(fmt::format("after {} ({:>6})", AsText(90s), AsText(500ms)), "after 1m30s ( 500ms)");
}

TEST(Duration, RoundTripsThroughText) {
  // Hours are the largest unit, so -36h has to survive as hours and not as days.
  for (Duration d : std::initializer_list<Duration>{1ns, 999us, 1500ms, 1h + 59min + 59s + 999ms, -36h}) {
    EXPECT_EQ(ParseDuration(FormatDuration(d)).value(), d) << d.count();
  }
}

// Builds a UTC time point; an offset given to a formatter changes only the text, not this instant.
Time At(std::chrono::sys_days day, Duration since_midnight) { return Time(day) + since_midnight; }

// The offset can move the date: 01:00 UTC at -05:30 prints as 19:30 on the day before. The
// whole-second form drops a fraction instead of rounding, and the nano form trims trailing zeros,
// so 120ms prints as .12.
TEST(RFC3339, FormatsWithAndWithoutFraction) {
  using std::chrono::year;
  const auto day = std::chrono::sys_days(year(2006) / 1 / 2);
  const struct {
    Time t;
    std::chrono::seconds offset;
    const char* whole;
    const char* nano;
  } cases[] = {
      {At(day, 15h + 4min + 5s), 0s, "2006-01-02T15:04:05Z", "2006-01-02T15:04:05Z"},
      {At(day, 15h + 4min + 5s + 500ms), 0s, "2006-01-02T15:04:05Z", "2006-01-02T15:04:05.5Z"},
      {At(day, 1ns), 0s, "2006-01-02T00:00:00Z", "2006-01-02T00:00:00.000000001Z"},
      {At(day, 15h + 120ms), 2h, "2006-01-02T17:00:00+02:00", "2006-01-02T17:00:00.12+02:00"},
      {At(day, 1h), -(5h + 30min), "2006-01-01T19:30:00-05:30", "2006-01-01T19:30:00-05:30"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatRFC3339(c.t, c.offset), c.whole);
    EXPECT_EQ(FormatRFC3339Nano(c.t, c.offset), c.nano);
    // Only the nano text is parsed back, since the whole-second text has lost any fraction.
    EXPECT_EQ(ParseRFC3339(c.nano).value(), c.t) << c.nano;
  }
}

// All three texts name one instant on a leap day. 01:59:59+02:00 on March 1 is 23:59:59 UTC on
// February 29, and 20:59:59-03:00 is the same moment. The tenth fraction digit is dropped;
// rounding it would give 123456790ns.
TEST(RFC3339, ParsesOffsetsAndLongFractions) {
  const auto want = At(std::chrono::sys_days(std::chrono::year(2024) / 2 / 29), 23h + 59min + 59s + 123456789ns);
  EXPECT_EQ(ParseRFC3339("2024-02-29T23:59:59.123456789Z").value(), want);
  EXPECT_EQ(ParseRFC3339("2024-03-01T01:59:59.1234567899+02:00").value(), want);
  EXPECT_EQ(ParseRFC3339("2024-02-29T20:59:59.123456789-03:00").value(), want);
}

// Covers wrong shape (a space for T, a lowercase z, no colon in the offset), values outside the
// calendar such as February 29 in 2023, and second 60, which is refused because leap seconds are
// not represented.
TEST(RFC3339, RejectsMalformedOrOutOfRangeTimes) {
  for (const char* in :
       {"", "2006-01-02", "2006-01-02T15:04:05", "2006-01-02 15:04:05Z", "2006-01-02T15:04:05z", "2006-13-02T15:04:05Z",
        "2006-04-31T15:04:05Z", "2023-02-29T00:00:00Z", "2006-01-02T24:00:00Z", "2006-01-02T15:60:05Z",
        "2006-01-02T15:04:60Z", "2006-01-02T15:04:05.Z", "2006-01-02T15:04:05+0200", "2006-01-02T15:04:05+24:00",
        "2006-01-02T15:04:05Zjunk", "06-01-02T15:04:05Z"}) {
    EXPECT_FALSE(ParseRFC3339(in).has_value()) << in;
  }
  EXPECT_EQ(ParseRFC3339("x").error().Message(),
            "parsing time \"x\" as RFC 3339: not of the form 2006-01-02T15:04:05Z07:00");
}

TEST(Quote, EscapesLikeGoPercentQ) {
  const struct {
    // A view carries its own length, which lets the row that starts with a NUL byte keep all three
    // bytes.
    std::string_view in;
    const char* want;
  } cases[] = {
      {"", R"("")"},
      {"plain text", R"("plain text")"},
      {"say \"hi\" \\ bye", R"("say \"hi\" \\ bye")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string_view("\x00\x1b\x7f", 3), R"("\x00\x1b\x7f")"},
      {"caf\u00e9 \u65e5\u672c \U0001F600", "\"caf\u00e9 \u65e5\u672c \U0001F600\""},
      {"\xff", R"("\xff")"},
      {"a\xe2\x82z", R"("a\xe2\x82z")"},      // truncated sequence: each byte escaped
      {"\xc0\xaf", R"("\xc0\xaf")"},          // overlong "/"
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},  // encoded surrogate
      {"\u0085\u00a0\u00ad", R"("\u0085\u00a0\u00ad")"},
      {"\u2028\ufeff\ue000", R"("\u2028\ufeff\ue000")"},
      {"\U000F0000\U0010FFFF", R"("\U000f0000\U0010ffff")"},
      {"\ufffd", "\"\ufffd\""},  // a real replacement character is printable
  };
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.want);
}

// The digits are the shortest that read back to the same double, so 0.1 + 0.2 needs seventeen. The
// rows put the change to exponent form between 100000 and 1e6 at the top, and between 0.0001 and
// 0.00001 at the bottom. Exponents have a sign and at least two digits.
TEST(Float, FormatsLikeGoPercentV) {
  const struct {
    double v;
    const char* want;
  } cases[] = {
      {0, "0"},
      {-0.0, "-0"},
      {1, "1"},
      {0.5, "0.5"},
      {3.14159, "3.14159"},
      {0.1 + 0.2, "0.30000000000000004"},
      {100000, "100000"},
      {123456.5, "123456.5"},
      {1e6, "1e+06"},
      {1234567, "1.234567e+06"},
      {1e21, "1e+21"},
      {0.0001, "0.0001"},
      {0.00001, "1e-05"},
      {-2.5e-7, "-2.5e-07"},
      {1e100, "1e+100"},
      {std::nan(""), "NaN"},
      {std::numeric_limits<double>::infinity(), "+Inf"},
      {-std::numeric_limits<double>::infinity(), "-Inf"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatFloat(c.v), c.want) << c.v;
}

}  // namespace
}  // namespace vexmor::text

namespace vexmor::text {
namespace {

// The bytes ff fe fd split into the six-bit values 63, 63, 59 and 61, hence "//79"; sign-extending
// a char would spoil them.
TEST(Base64, EncodesWithPadding) {
  // RFC 4648 test vectors, plus bytes above 0x7f.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      {":", "Og=="},
      {"\xff\xfe\xfd", "//79"},
  };
  for (const auto& [in, want] : cases) {
    EXPECT_EQ(Base64Encode(in), want) << in;
    EXPECT_EQ(Base64Decode(want), in) << want;
  }
  // The explicit length keeps the NUL bytes, which would otherwise end the string at once.
  const std::string zeros("\0\0\x01", 3);
  EXPECT_EQ(Base64Decode(Base64Encode(zeros)), zeros);
  EXPECT_EQ(Base64Decode(Base64Encode("user:pa:ss")), "user:pa:ss");
  // Missing, misplaced or early padding, foreign characters and a trailing newline all give
  // nullopt, which stays distinct from the empty string that empty input decodes to.
  for (const char* bad : {"Zg=", "Z===", "Zg=a", "Zm9v!A==", "=Zg=", "Zm9", "Zg=v", "Zg==Zm9v", "Zm9v\n"}) {
    EXPECT_EQ(Base64Decode(bad), std::nullopt) << bad;
  }
}

// Bytes count as unsigned, so 0xff prints as 255 and not -1.
TEST(FormatByteList, DecimalBytesBetweenBrackets) {
  EXPECT_EQ(FormatByteList(""), "[]");
  EXPECT_EQ(FormatByteList("ab"), "[97 98]");
  EXPECT_EQ(FormatByteList(std::string("\x00\xff", 2)), "[0 255]");
}

TEST(ASCIICase, LowersAndComparesOnlyASCIILetters) {
  // Non-ASCII bytes (Ä in UTF-8, a lone 0x80) pass through unchanged.
  EXPECT_EQ(ToLowerASCII("Content-Type: \xc3\x84-B\x80-Z"), "content-type: \xc3\x84-b\x80-z");
  EXPECT_TRUE(EqualFoldASCII("X-Amz-Date", "x-amz-DATE"));
  // One text is a prefix of the other, so comparing only the shared length would wrongly match.
  EXPECT_FALSE(EqualFoldASCII("x-amz-date", "x-amz-dat"));
  EXPECT_FALSE(EqualFoldASCII("\xc3\x84", "\xc3\xa4"));  // Ä and ä differ outside ASCII
  EXPECT_TRUE(EqualFoldASCII("", ""));
}

}  // namespace
}  // namespace vexmor::text
