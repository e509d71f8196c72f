#include "deltorn/clock.h"

#include <gtest/gtest.h>

namespace deltorn::clock_test {
namespace {

TEST(SystemClockTest, WaitTillReachesTheTarget) {
  SystemClock clock;
  const int64_t now = clock.NowInMillis();
  EXPECT_GE(clock.WaitTill(now - 1000), now);  // a past target returns at once
  EXPECT_GE(clock.WaitTill(now + 20), now + 20);
  EXPECT_NEAR(static_cast<double>(clock.NowInNano() / 1'000'000), static_cast<double>(clock.NowInMillis()), 1000);
}

}  // namespace
}  // namespace deltorn::clock_test
