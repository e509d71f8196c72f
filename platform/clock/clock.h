#pragma once
// Wall-clock time behind an interface, so loops, cooldowns, caches and retry waits can be driven
// by a manual clock in tests instead of real minutes.

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

#include "platform/context/context.h"

namespace vexmor::clock {

using TimePoint = std::chrono::system_clock::time_point;
using Duration = std::chrono::nanoseconds;

class Clock {
 public:
  virtual ~Clock() = default;
  virtual TimePoint Now() const = 0;
  // Blocks until the clock reaches `until` or ctx ends. Returns false when ctx ended first.
  virtual bool SleepUntil(const Context& ctx, TimePoint until) = 0;
  bool Sleep(const Context& ctx, Duration d) { return SleepUntil(ctx, Now() + d); }
};

// The process's real clock.
std::shared_ptr<Clock> Real();

// A clock that moves only when told to. Sleepers wake when Advance or Set passes their time.
class ManualClock final : public Clock {
 public:
  explicit ManualClock(TimePoint start = TimePoint(std::chrono::seconds(1'700'000'000)));

  TimePoint Now() const override;
  bool SleepUntil(const Context& ctx, TimePoint until) override;

  void Advance(Duration d);
  void Set(TimePoint t);
  // Number of threads sleeping on this clock now.
  int Sleepers() const;
  // Waits (in real time, up to `timeout`) until at least n threads sleep on this clock; lets a
  // test advance the clock only once a loop is parked. Returns whether that happened.
  bool AwaitSleepers(int n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  // Number of sleeps begun on this clock so far. A loop that began a new sleep after the clock was
  // advanced has finished the work that the advance released.
  int64_t Sleeps() const;
  bool AwaitSleeps(int64_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable changed_;
  TimePoint now_;
  int sleepers_ = 0;
  int64_t sleeps_ = 0;
};

}  // namespace vexmor::clock
