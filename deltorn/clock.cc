#include "deltorn/clock.h"

#include <chrono>
#include <thread>

namespace deltorn {

int64_t SystemClock::NowInMillis() const {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

int64_t SystemClock::NowInNano() const {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

int64_t SystemClock::WaitTill(int64_t target) {
  // The wall clock may be set back while waiting: check again after each sleep.
  for (int64_t now = NowInMillis(); now < target; now = NowInMillis()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(target - now));
  }
  return NowInMillis();
}

std::shared_ptr<Clock> NewSystemClock() { return std::make_shared<SystemClock>(); }

}  // namespace deltorn
