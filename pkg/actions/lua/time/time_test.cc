/*
 * Runs Lua scripts against the "time" module and checks their results or the exact error text they
 * raise. The first test covers the module's functions through one table of scripts, and the second
 * checks that a long sleep gives way to the deadline of the run.
 */
#include "pkg/actions/lua/time/time.h"

#include <chrono>

#include "pkg/actions/lua/sandbox_test_util.h"

namespace vexmor::actions::lua::time {
namespace {

using TimeTest = ModuleTest;

// Times are cut toward zero to whole seconds, so -1.5e9 becomes -1 and prints 23:59:59. In add, a
// minute of -1 and a second of 2 sum to -58 s, and 12.9 loses its fraction before anything is
// added.
TEST_F(TimeTest, Functions) {
  ExpectScripts(
      "local T = require('time') local function is(a, b) assert(a == b, tostring(a)) end",
      {
          // Whole seconds only: the milliseconds print as zeros.
          {"is(T.format(1500000000123456789, '2006-01-02 15:04:05.000', 'UTC'), '2017-07-14 02:40:00.000')", ""},
          {"is(T.format(1500000000e9, 'Jan 2 15:04 MST', 'America/New_York'), 'Jul 13 22:40 EDT')", ""},
          {"is(T.format(-1.5e9, '15:04:05', ''), '23:59:59')", ""},
          {"is(T.format_iso(0), '1970-01-01T00:00:00+00:00') is(T.format_iso(0, 'Asia/Tokyo'), "
           "'1970-01-01T09:00:00+09:00')",
           ""},
          {"is(T.parse_iso('1970-01-01T00:00:00+00:00'), 0) is(T.parse_iso('1970-01-01T09:00:00.25+09:00'), 2.5e8)",
           ""},
          {"T.parse_iso('1970-01-01T00:00:00Z')",
           "t:1: parsing time \"1970-01-01T00:00:00Z\" as \"2006-01-02T15:04:05-07:00\": cannot parse \"Z\" as "
           "\"-07:00\""},
          {"is(T.parse('2006-01-02', '2017-07-14'), 1499990400e9)", ""},
          {"is(T.add(0, {hour = 1}), 3600e9) is(T.add(12.9, {}), 12) is(T.add(0, {minute = -1, second = 2}), -58e9)",
           ""},
          {"T.add(0)", "t:1: bad argument #2 to 'add' (table expected, got no value)"},
          {"T.add(0, {hour = 'x'})", "t:1: time: add: hour must be a number, got string"},
          {"local t = T.now() local d = T.since(t) assert(d >= 0 and d < 60e9, d)", ""},
          {"T.sleep(0) T.sleep(-5) T.sleep(1000)", ""},
          {"T.format(0, '2006', 'Mars/Olympus')", "t:1: unknown time zone Mars/Olympus"},
          {"T.format(0, '2006', '../../etc/passwd')", "t:1: time: invalid location name"},
          {"T.format(0, '2006', '/etc/localtime')", "t:1: time: invalid location name"},
          {"T.format(0, '2006', 'zone.tab')", "t:1: unknown time zone zone.tab"},
          {"T.format(0, '2006')", "t:1: bad argument #3 to 'format' (string expected, got no value)"},
          // A number beyond the range of a nanosecond count stands for its minimum, in 1677.
          {"is(T.format(0/0, '2006', 'UTC'), '1677') is(T.format(1e300, '2006', 'UTC'), '1677')", ""},
      });
}

// The endless loop matters: sleep itself reports no error when woken early, so without the loop
// the script would finish normally and there would be no DeadlineExceeded to check.
TEST_F(TimeTest, SleepEndsWithTheRun) {
  auto [ctx, cancel] = context::WithTimeout(context::Background(), std::chrono::milliseconds(200));
  Open(ctx);
  // A steady clock keeps the measured time free of wall clock adjustments.
  const auto start = std::chrono::steady_clock::now();
  // Woken by the deadline, the script is then ended by the state's count hook.
  Error err = RunError("require('time').sleep(3600e9) while true do end");
  EXPECT_TRUE(errors::Is(err, context::DeadlineExceeded)) << err.Message();
  // The bound leaves a slow machine ample room beyond the 200 ms deadline, yet lies far below the
  // 3600 s asked for, so a sleep that ignored the deadline would fail here.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
}

}  // namespace
}  // namespace vexmor::actions::lua::time
