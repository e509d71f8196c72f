#include "platform/sync/sync.h"

namespace vexmor::sync {

Ticker::Ticker(std::shared_ptr<clock::Clock> clock, clock::Duration interval)
    : clock_(std::move(clock)),
      interval_(interval > clock::Duration::zero() ? interval : clock::Duration(1)),
      start_(clock_->Now()),
      next_(start_ + interval_) {}

bool Ticker::Wait(const Context& ctx) {
  clock::TimePoint due;
  {
    std::lock_guard lock(mu_);
    if (stopped_) return false;
    due = next_;
  }
  if (clock_->Now() < due && !clock_->SleepUntil(ctx, due)) return false;
  if (ctx.Err()) return false;
  std::lock_guard lock(mu_);
  if (stopped_) return false;
  // Deliver the held tick and skip every later one that fell due while the receiver was away.
  auto elapsed = clock_->Now() - start_;
  next_ = start_ + (elapsed / interval_ + 1) * interval_;
  return true;
}

void Ticker::Stop() {
  std::lock_guard lock(mu_);
  stopped_ = true;
}

}  // namespace vexmor::sync
