#pragma once
// A bounded, closable queue between threads, as a Go channel with a buffer: senders block while it
// is full, receivers while it is empty, and every wait ends when the caller's context ends.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>

#include "platform/context/context.h"

namespace vexmor::sync {

template <typename T>
class Channel {
 public:
  explicit Channel(size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {}
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  // Queues value, waiting for room. False, with nothing queued, when the channel is closed or ctx
  // ends first: a closed channel is never written to.
  bool Send(const Context& ctx, T value) {
    if (ctx.Err()) return false;
    bool ended = false;
    auto wake = WakeOnEnd(ctx, ended);
    std::unique_lock lock(mu_);
    changed_.wait(lock, [&] { return closed_ || items_.size() < capacity_ || ended; });
    if (closed_ || ended) return false;
    items_.push_back(std::move(value));
    changed_.notify_all();
    return true;
  }

  // Takes the oldest value, waiting for one. Empty when ctx ends, or when the channel is closed and
  // drained; values queued before Close are still delivered.
  std::optional<T> Recv(const Context& ctx) {
    bool ended = static_cast<bool>(ctx.Err());
    auto wake = WakeOnEnd(ctx, ended);
    std::unique_lock lock(mu_);
    changed_.wait(lock, [&] { return closed_ || !items_.empty() || ended; });
    if (items_.empty() || ended) return std::nullopt;
    return PopLocked();
  }

  std::optional<T> TryRecv() {
    std::lock_guard lock(mu_);
    if (items_.empty()) return std::nullopt;
    return PopLocked();
  }

  // Refuses further sends and wakes every waiter. Idempotent.
  void Close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    changed_.notify_all();
  }

  bool Closed() const {
    std::lock_guard lock(mu_);
    return closed_;
  }
  size_t Size() const {
    std::lock_guard lock(mu_);
    return items_.size();
  }
  size_t Capacity() const { return capacity_; }

 private:
  T PopLocked() {
    T value = std::move(items_.front());
    items_.pop_front();
    changed_.notify_all();
    return value;
  }

  // The flag, not ctx.Err(), is read in the wait predicates: reading the context under mu_ could end
  // it and run this callback, which takes mu_, on the same thread.
  CancelRegistration WakeOnEnd(const Context& ctx, bool& ended) {
    return ctx.OnCancel([this, &ended] {
      std::lock_guard lock(mu_);
      ended = true;
      changed_.notify_all();
    });
  }

  const size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable changed_;
  std::deque<T> items_;
  bool closed_ = false;
};

}  // namespace vexmor::sync
