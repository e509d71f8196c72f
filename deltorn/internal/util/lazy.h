#pragma once
// A value computed once, on first use, by whichever thread asks first; later callers get the kept
// result without locking. A failure is kept like a value: there is no second attempt.

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <utility>

#include "platform/errors/errors.h"

namespace deltorn::internal::util {

template <typename T>
class Lazy {
 public:
  explicit Lazy(std::function<vexmor::Result<T>()> eval) : eval_(std::move(eval)) {}
  Lazy(const Lazy&) = delete;
  Lazy& operator=(const Lazy&) = delete;

  // The value, or the kept failure wrapped without text of its own (the kept error is unchanged).
  vexmor::Result<T> Get() {
    if (!done_.load(std::memory_order_acquire)) {
      std::lock_guard lock(m_);
      if (!done_.load(std::memory_order_relaxed)) {
        auto result = eval_();
        if (result) {
          value_ = std::move(*result);
        } else {
          err_ = result.error();
        }
        eval_ = nullptr;  // whatever it captured is released once used
        done_.store(true, std::memory_order_release);
      }
    }
    if (err_) return vexmor::Fail(vexmor::errors::WithCauses(err_.Message(), {err_}));
    return *value_;
  }

 private:
  std::mutex m_;
  std::atomic<bool> done_{false};  // set once eval_ ran; value_ and err_ are fixed from then on
  std::optional<T> value_;
  vexmor::Error err_;
  std::function<vexmor::Result<T>()> eval_;
};

// The keys of a map as a set.
template <typename K, typename V>
std::set<K> KeySet(const std::map<K, V>& m) {
  std::set<K> out;
  for (const auto& [k, v] : m) out.insert(k);
  return out;
}

// A copy of the value when it is present and pred holds for it, none otherwise.
template <typename T, typename Pred>
std::shared_ptr<T> OptionalFilterToPtr(const std::optional<T>& value, Pred&& pred) {
  if (value && pred(*value)) return std::make_shared<T>(*value);
  return nullptr;
}

}  // namespace deltorn::internal::util
