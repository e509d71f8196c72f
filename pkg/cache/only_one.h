#pragma once
// Single flight: a computation runs at most once at a time per key, and every caller that asks for
// the same key while it runs receives that run's result instead of starting its own.

#include <algorithm>
#include <condition_variable>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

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

// Runs are found by a scan of the ones in progress, which are at most as many as the threads
// calling at once, and a run that nobody joins allocates nothing: most computations are joined by
// no one, and this sits on the miss path of every cache.
template <typename K, typename V, typename Hash = std::hash<K>, typename KeyEqual = std::equal_to<K>>
class ChanOnlyOne final : public OnlyOne<K, V> {
 public:
  Result<V> Compute(const K& key, const std::function<Result<V>()>& fn) override {
    return Compute(key, Hash{}(key), fn);
  }
  // The same, with hash = Hash{}(key) computed by the caller, which may need it again.
  Result<V> Compute(const K& key, size_t hash, const std::function<Result<V>()>& fn) {
    std::unique_lock lock(mu_);
    auto running = std::find_if(flights_.begin(), flights_.end(),
                                [&](const Flight* f) { return f->hash == hash && KeyEqual{}(*f->key, key); });
    if (running != flights_.end()) return Join(lock, **running);

    Flight flight{
        .key = &key, .hash = hash, .waiters = 0, .finished = false, .result = std::nullopt, .failure = nullptr};
    flights_.push_back(&flight);
    lock.unlock();
    std::optional<Result<V>> result;
    std::exception_ptr failure;
    try {
      result.emplace(fn());
    } catch (...) {
      failure = std::current_exception();
    }
    lock.lock();
    // The key leaves the list before the result is published, so that a waiter woken by the result
    // and calling again at once starts a new run rather than joining the finished one.
    std::erase(flights_, &flight);
    if (flight.waiters > 0) {
      if (failure) {
        flight.failure = failure;
      } else {
        flight.result.emplace(*result);
      }
      flight.finished = true;
      changed_.notify_all();
      // The flight lives on this stack: it stays until every waiter has taken its copy.
      changed_.wait(lock, [&] { return flight.waiters == 0; });
    }
    lock.unlock();
    if (failure) std::rethrow_exception(failure);
    return std::move(*result);
  }

 private:
  struct Flight {
    const K* key;
    size_t hash;
    int waiters = 0;
    bool finished = false;
    std::optional<Result<V>> result;  // set when finished without an exception and waited for
    std::exception_ptr failure;       // set when fn threw and the run was waited for
  };

  // Waits (outside the lock) for the run of flight to finish and returns a copy of its outcome.
  Result<V> Join(std::unique_lock<std::mutex>& lock, Flight& flight) {
    ++flight.waiters;
    changed_.wait(lock, [&] { return flight.finished; });
    std::exception_ptr failure = flight.failure;
    std::optional<Result<V>> result = failure ? std::nullopt : flight.result;
    if (--flight.waiters == 0) changed_.notify_all();
    lock.unlock();
    if (failure) std::rethrow_exception(failure);
    return std::move(*result);
  }

  std::mutex mu_;
  // Any run finished, or the last waiter of a run took its copy. Waiters of one key never hold up
  // callers of another: they wait outside the lock.
  std::condition_variable changed_;
  std::vector<Flight*> flights_;  // runs in progress, each on the stack of the thread running it
};

}  // namespace vexmor::cache
