#pragma once
// Wall-clock time for the log library: commit timestamps, deletion times and waits.

#include <cstdint>
#include <memory>

namespace deltorn {

class Clock {
 public:
  virtual ~Clock() = default;
  // Milliseconds since the Unix epoch.
  virtual int64_t NowInMillis() const = 0;
  // Nanoseconds since the Unix epoch.
  virtual int64_t NowInNano() const = 0;
  // Blocks until the clock reaches target (milliseconds; a past target returns at once) and returns
  // the time the wait ended, in milliseconds.
  virtual int64_t WaitTill(int64_t target) = 0;
};

// The system's wall clock.
class SystemClock final : public Clock {
 public:
  int64_t NowInMillis() const override;
  int64_t NowInNano() const override;
  int64_t WaitTill(int64_t target) override;
};

std::shared_ptr<Clock> NewSystemClock();

}  // namespace deltorn
