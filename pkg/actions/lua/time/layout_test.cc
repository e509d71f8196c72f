/*
 * Checks Format and Parse in two ways: against tables of fixed cases, and against Python's
 * zoneinfo over random instants. FormatIn joins LoadZone and Format, so that a formatting case can
 * name its zone as text. Format cases start from Unix seconds, while Parse cases end in Unix
 * nanoseconds. The comparison gathers its own results while it writes a Python script, then runs
 * that script once and matches the output line by line, so only the order ties a result to its
 * counterpart.
 */
#include "pkg/actions/lua/time/layout.h"

#include <cstdio>
#include <random>
#include <sstream>

#include <gtest/gtest.h>

#include "test/peer/peer.h"

namespace vexmor::actions::lua::time {
namespace {

// A zone that fails to load records a failure and yields an empty text, so the missing zone is not
// dereferenced and the remaining cases still run.
std::string FormatIn(int64_t sec, const char* zone, std::string_view layout, int32_t nanos = 0) {
  auto z = LoadZone(zone);
  EXPECT_TRUE(z.has_value()) << zone;
  return z ? Format(sec, nanos, **z, layout) : "";
}

// The instants 4097195999 and 4097196000 straddle the end of daylight saving in New York: one
// second takes the clock from 01:59:59 EDT back to 01:00:00 EST. The 1890 Berlin case adds 53
// minutes 28 seconds to midnight UTC; -07:00 cuts that offset to +00:53, and -07:00:00 keeps its
// seconds.
TEST(Layout, FormatsEveryElement) {
  // Expected texts from Python's zoneinfo over the same zone files.
  const std::tuple<int64_t, const char*, const char*, const char*> cases[] = {
      {1500000000, "UTC", "2006-01-02 15:04:05.000", "2017-07-14 02:40:00.000"},
      {1500000000, "America/New_York", "Mon Jan _2 3:04:05 PM MST -0700 Z07:00",
       "Thu Jul 13 10:40:00 PM EDT -0400 -04:00"},
      {1500000000, "Europe/Berlin", "Monday, January 2 06 03:04:05pm -07 Z0700",
       "Friday, July 14 17 04:40:00am +02 +0200"},
      {1500000000, "Asia/Kolkata", "15:04 -07:00:00 Z070000", "08:10 +05:30:00 +053000"},
      {1500000000, "UTC", "Z07:00 Z07 -07:00 MST", "Z Z +00:00 UTC"},
      // After the file's last transition the footer's rule decides, on both hemispheres.
      {4118126400, "Europe/Berlin", "2006-01-02T15:04:05-07:00 MST", "2100-07-01T14:00:00+02:00 CEST"},
      {4102488000, "Europe/Berlin", "2006-01-02T15:04:05-07:00 MST", "2100-01-01T13:00:00+01:00 CET"},
      {4102488000, "Australia/Sydney", "2006-01-02T15:04:05-07:00 MST", "2100-01-01T23:00:00+11:00 AEDT"},
      {4097195999, "America/New_York", "15:04:05 MST", "01:59:59 EDT"},
      {4097196000, "America/New_York", "15:04:05 MST", "01:00:00 EST"},
      // Before the first transition: local mean time, its seconds shown only where asked for.
      {-2524521600, "Europe/Berlin", "2006-01-02T15:04:05-07:00 -07:00:00 MST",
       "1890-01-01T00:53:28+00:53 +00:53:28 LMT"},
      {-1, "UTC", "2006-01-02T15:04:05 Jan 1 2 _2 002", "1969-12-31T23:59:59 Dec 12 31 31 031"},
      {0, "Asia/Tokyo", "Mon 2006-01-02 15", "Thu 1970-01-01 09"},
      // "Jan" and "Mon" before a lowercase letter are literal text.
      {1500000000, "UTC", "Janx Monx January Jan", "Janx Monx July Jul"},
      {1500000000, "UTC", "_2006 .000 .999 ,00 .9", "_2017 .000  ,00 "},
  };
  for (const auto& [sec, zone, layout, want] : cases) {
    EXPECT_EQ(FormatIn(sec, zone, layout), want) << zone << " " << layout;
  }
  // Zeros print a fixed number of digits; nines drop trailing zeros and cap the count. So 0.12 s
  // shows as .120, as .12 and, cut to one digit, as ,1.
  EXPECT_EQ(FormatIn(0, "UTC", "05.000 05.999999999 05,9", 120'000'000), "00.120 00.12 00,1");
}

// A value may be looser than its layout: a fraction is read after the seconds even where the
// layout has none, digits past the ninth are dropped, and "jul" matches Jan. With midnight at
// 1499990400, 12:30AM is 1800 s later and 12:30pm 45000 s later.
TEST(Layout, Parses) {
  const std::tuple<const char*, const char*, int64_t> ok[] = {
      {"2006-01-02T15:04:05-07:00", "1970-01-01T00:00:00+00:00", 0},
      {"2006-01-02T15:04:05-07:00", "1970-01-01T00:00:00.5+00:00", 500'000'000},
      {"2006-01-02T15:04:05-07:00", "1970-01-01T01:00:00+01:00", 0},
      {"2006-01-02T15:04:05Z07:00", "2017-07-14T02:40:00Z", 1'500'000'000'000'000'000},
      {"2006-01-02 15:04:05 -0700", "2017-07-13 19:40:00 -0700", 1'500'000'000'000'000'000},
      {"2006-01-02 15:04", "2017-07-14 02:40", 1'500'000'000'000'000'000},
      // A zone abbreviation names no offset: the time stays UTC.
      {"Jan 2, 2006 at 3:04pm (MST)", "Jul 14, 2017 at 2:40am (PST)", 1'500'000'000'000'000'000},
      {"Jan 2, 2006 at 3:04pm MST", "jul 14, 2017 at 2:40am GMT+3", 1'500'000'000'000'000'000},
      {"Mon Jan _2 15:04:05 2006", "Fri Jul 14 02:40:00 2017", 1'500'000'000'000'000'000},
      {"2006-01-02 3:04PM", "2017-07-14 12:30AM", 1'499'992'200'000'000'000},
      {"2006-01-02 3:04pm", "2017-07-14 12:30pm", 1'500'035'400'000'000'000},
      {"2006-01-02 15:04:05.000", "1970-01-01 00:00:01.250", 1'250'000'000},
      {"2006-01-02 15:04:05", "1970-01-01 00:00:01,123456789123", 1'123'456'789},
      {"2006-01-02  15", "2017-07-14 2", 1'499'997'600'000'000'000},
  };
  for (const auto& [layout, value, want] : ok) {
    auto got = Parse(layout, value);
    // Fatal because the next line reads the value; the first case that fails to parse ends the
    // test.
    ASSERT_TRUE(got.has_value()) << layout << " " << value << ": " << got.error().Message();
    EXPECT_EQ(*got, want) << layout << " " << value;
  }
  // A mismatch quotes the unread rest of the value and the layout element it met; a range error
  // names the value alone, as for February 29 in 2021, which is no leap year. The \xff input is a
  // single byte, but its raw expected text spells out four characters.
  const std::tuple<const char*, const char*, const char*> bad[] = {
      {"2006-01-02T15:04:05-07:00", "1970-01-01T00:00:00Z",
       R"(parsing time "1970-01-01T00:00:00Z" as "2006-01-02T15:04:05-07:00": cannot parse "Z" as "-07:00")"},
      {"2006-01-02", "2020-1-02", R"(parsing time "2020-1-02" as "2006-01-02": cannot parse "1-02" as "01")"},
      {"01/02/2006", "13/01/2020", R"(parsing time "13/01/2020": month out of range)"},
      {"2006-01-02", "2021-02-29", R"(parsing time "2021-02-29": day out of range)"},
      {"15:04", "24:00", R"(parsing time "24:00": hour out of range)"},
      {"2006", "2020x", R"(parsing time "2020x": extra text: "x")"},
      {"2006 MST", "2020 Xy", R"(parsing time "2020 Xy" as "2006 MST": cannot parse "Xy" as "MST")"},
      {"Jan", "\xff", R"(parsing time "\xff" as "Jan": cannot parse "\xff" as "Jan")"},
      {"2006-01-02", "", R"(parsing time "" as "2006-01-02": cannot parse "" as "2006")"},
  };
  for (const auto& [layout, value, want] : bad) {
    auto got = Parse(layout, value);
    ASSERT_FALSE(got.has_value()) << layout << " " << value;
    EXPECT_EQ(got.error().Message(), want);
  }
}

TEST(Layout, ZonesAgreeWithPythonsZoneinfo) {
  // Importing the module in the probe also catches a python3 that lacks zoneinfo.
  if (std::system("python3 -c 'import zoneinfo' > /dev/null 2>&1") != 0)
    VEXMOR_SKIP_WITHOUT_PEER() << "python3 with zoneinfo not found";
  const char* zones[] = {"Europe/Berlin",     "America/New_York", "Australia/Sydney",  "Asia/Kolkata",
                         "America/Sao_Paulo", "Pacific/Chatham",  "Africa/Casablanca", "America/St_Johns",
                         "Asia/Tehran",       "Europe/Dublin"};
  // The fixed seed repeats the same instants from run to run with the same standard library, so a
  // mismatch can be reproduced.
  std::mt19937_64 rng(27);
  std::uniform_int_distribution<int64_t> instant(-2'208'988'800, 7'258'118'400);  // 1900 to 2200
  std::ostringstream script, want;
  script << "from datetime import datetime\nfrom zoneinfo import ZoneInfo\n";
  std::vector<std::string> ours;
  for (int i = 0; i < 2000; i++) {
    const char* zone = zones[i % std::size(zones)];
    const int64_t sec = instant(rng);
    // Python's // rounds down, so a negative offset is negated, divided and negated back to cut
    // toward zero: -12652 s gives -210 minutes, -03:30, where plain division would give -03:31.
    script
        << "d = datetime.fromtimestamp(" << sec << ", ZoneInfo('" << zone << "'))\n"
        << "m = int(d.utcoffset().total_seconds()) // 60 if d.utcoffset().total_seconds() >= 0 else "
           "-(int(-d.utcoffset().total_seconds()) // 60)\n"
        << "print(d.strftime('%Y-%m-%dT%H:%M:%S'), '%s%02d:%02d' % ('-' if m < 0 else '+', abs(m) // 60, abs(m) % 60), "
           "d.tzname())\n";
    ours.push_back(FormatIn(sec, zone, "2006-01-02T15:04:05 -07:00 MST"));
  }
  const std::string path = "layout_test_oracle.py";
  {
    std::FILE* f = std::fopen(path.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fputs(script.str().c_str(), f);
    // Closing flushes the buffered script; python3 must not start before the file is complete.
    std::fclose(f);
  }
  std::FILE* p = ::popen(("python3 " + path).c_str(), "r");
  ASSERT_NE(p, nullptr);
  char line[256];
  // Also stops when the output runs out, leaving the remaining results uncompared; the exit status
  // checked below tells whether the script broke off.
  for (size_t i = 0; i < ours.size() && std::fgets(line, sizeof line, p) != nullptr; i++) {
    std::string theirs(line);
    // fgets keeps the newline, which our texts lack.
    theirs.pop_back();
    EXPECT_EQ(ours[i], theirs) << zones[i % std::size(zones)];
  }
  EXPECT_EQ(::pclose(p), 0);
  std::remove(path.c_str());
}

}  // namespace
}  // namespace vexmor::actions::lua::time
