#pragma once
// Single flight: a computation runs at most once at a time per key, and every caller that asks for
// the same key while it runs receives that run's result instead of starting its own.

#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <utility>

#include "platform/errors/errors.h"

namespace vexmor::cache {

template <typename K, typename V>
class OnlyOne {
 public:
  virtual ~OnlyOne() = default;
  // Runs fn for key unless a run for key is in progress, in which case waits for that run and
  // returns its result (errors included). A caller that arrives after a run finished starts a new
  // one: nothing is remembered. fn runs on the calling thread and must not call Compute for the same
  // key.
  virtual Result<V> Compute(const K& key, const std::function<Result<V>()>& fn) = 0;
};

template <typename K, typename V, typename Hash = std::hash<K>, typename KeyEqual = std::equal_to<K>>
class ChanOnlyOne final : public OnlyOne<K, V> {
 public:
  Result<V> Compute(const K& key, const std::function<Result<V>()>& fn) override {
    std::promise<Result<V>> promise;
    std::shared_future<Result<V>> flight;
    {
      std::lock_guard lock(mu_);
      auto [it, inserted] = m_.try_emplace(key, promise.get_future().share());
      if (!inserted) {
        flight = it->second;
      }
    }
    // Waiting outside the lock: waiters of one key never hold up callers of another.
    if (flight.valid()) return flight.get();

    // The key leaves the map before the result is published, so that a waiter woken by the result
    // and calling again at once starts a new run rather than joining the finished one.
    try {
      Result<V> result = fn();
      Forget(key);
      promise.set_value(result);
      return result;
    } catch (...) {
      Forget(key);
      promise.set_exception(std::current_exception());
      throw;
    }
  }

 private:
  void Forget(const K& key) {
    std::lock_guard lock(mu_);
    m_.erase(key);
  }

  std::mutex mu_;
  // Keys whose computation is running now, each with the result its waiters will receive.
  std::unordered_map<K, std::shared_future<Result<V>>, Hash, KeyEqual> m_;
};

}  // namespace vexmor::cache
