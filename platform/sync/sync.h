#pragma once
// Small concurrency tools: a wait group and a ticker with Go's delivery rule.

#include <condition_variable>
#include <memory>
#include <mutex>

#include "platform/clock/clock.h"
#include "platform/context/context.h"

namespace vexmor::sync {

// Counts outstanding work; Wait blocks until the count is back at zero.
class WaitGroup {
 public:
  void Add(int n = 1);
  void Done() { Add(-1); }
  void Wait();

 private:
  std::mutex mu_;
  std::condition_variable zero_;
  int count_ = 0;
};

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
