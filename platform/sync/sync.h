#pragma once
// A ticker with Go's delivery rule.

#include <memory>
#include <mutex>

#include "platform/clock/clock.h"
#include "platform/context/context.h"

namespace vexmor::sync {

// Ticks every `interval` of its clock. The first tick falls one interval after construction. While
// the receiver is busy one tick is held and delivered at the next Wait; further ticks that fall
// due meanwhile are dropped, and the schedule keeps its phase (ticks at start + k * interval).
class Ticker {
 public:
  Ticker(std::shared_ptr<clock::Clock> clock, clock::Duration interval);
  Ticker(const Ticker&) = delete;
  Ticker& operator=(const Ticker&) = delete;

  // Blocks until the next tick. False when ctx ended or the ticker was stopped.
  bool Wait(const Context& ctx);
  // No tick is delivered after Stop (a Wait already sleeping returns at its tick time with false).
  void Stop();
  clock::Duration Interval() const { return interval_; }

 private:
  const std::shared_ptr<clock::Clock> clock_;
  const clock::Duration interval_;
  const clock::TimePoint start_;
  std::mutex mu_;
  clock::TimePoint next_;  // time of the next undelivered tick
  bool stopped_ = false;
};

}  // namespace vexmor::sync
