#include "platform/clock/clock.h"

#include <thread>

namespace vexmor::clock {

namespace {

class RealClock final : public Clock {
 public:
  TimePoint Now() const override { return std::chrono::system_clock::now(); }

  bool SleepUntil(const Context& ctx, TimePoint until) override {
    // Waits run on the steady clock so a wall-clock step does not stretch or cut them.
    auto remaining = until - std::chrono::system_clock::now();
    if (remaining <= Duration::zero()) return !ctx.Err();
    return !ctx.WaitFor(std::chrono::duration_cast<Context::Clock::duration>(remaining));
  }
};

}  // namespace

std::shared_ptr<Clock> Real() {
  static const std::shared_ptr<Clock> real = std::make_shared<RealClock>();
  return real;
}

ManualClock::ManualClock(TimePoint start) : now_(start) {}

TimePoint ManualClock::Now() const {
  std::lock_guard lock(mu_);
  return now_;
}

bool ManualClock::SleepUntil(const Context& ctx, TimePoint until) {
  // The flag, not ctx.Err(), is read under the lock: Err() may end the context and run this very
  // callback, which takes the lock.
  bool ended = false;
  auto wake = ctx.OnCancel([this, &ended] {
    std::lock_guard lock(mu_);
    ended = true;
    changed_.notify_all();
  });
  std::unique_lock lock(mu_);
  ++sleepers_;
  ++sleeps_;
  changed_.notify_all();
  changed_.wait(lock, [&] { return now_ >= until || ended; });
  --sleepers_;
  changed_.notify_all();
  return !ended;
}

void ManualClock::Advance(Duration d) {
  std::lock_guard lock(mu_);
  now_ += d;
  changed_.notify_all();
}

void ManualClock::Set(TimePoint t) {
  std::lock_guard lock(mu_);
  now_ = t;
  changed_.notify_all();
}

int ManualClock::Sleepers() const {
  std::lock_guard lock(mu_);
  return sleepers_;
}

bool ManualClock::AwaitSleepers(int n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  return changed_.wait_for(lock, timeout, [&] { return sleepers_ >= n; });
}

int64_t ManualClock::Sleeps() const {
  std::lock_guard lock(mu_);
  return sleeps_;
}

bool ManualClock::AwaitSleeps(int64_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  return changed_.wait_for(lock, timeout, [&] { return sleeps_ >= n; });
}

}  // namespace vexmor::clock
