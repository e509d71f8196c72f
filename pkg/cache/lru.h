#pragma once
// A size-bounded least-recently-used store whose entries may carry an expiry time. Lookups and
// additions are serialised by one lock; the eviction callback runs after that lock is released, so
// it may use the store.

#include <cstddef>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/clock/clock.h"

namespace vexmor::cache {

template <typename K, typename V, typename Hash = std::hash<K>, typename KeyEqual = std::equal_to<K>>
class ExpiringLRU {
 public:
  using EvictFn = std::function<void(const K&, const V&)>;

  // REQUIRES: size >= 1.
  ExpiringLRU(size_t size, EvictFn on_evict, std::shared_ptr<clock::Clock> clock)
      : size_(size), on_evict_(std::move(on_evict)), clock_(std::move(clock)) {}

  // The value of an unexpired entry, which becomes the most recently used one. An expired entry is
  // dropped (without a callback) and counts as absent.
  std::optional<V> Get(const K& key) {
    std::lock_guard lock(mu_);
    auto it = index_.find(key);
    if (it == index_.end()) return std::nullopt;
    auto node = it->second;
    if (node->expires_at && clock_->Now() >= *node->expires_at) {
      order_.erase(node);
      index_.erase(it);
      return std::nullopt;
    }
    order_.splice(order_.begin(), order_, node);
    return node->value;
  }

  // Adds or replaces the entry for key as the most recently used one. ttl > 0 makes it expire ttl
  // after now; otherwise it has no expiry time. Adding a new key to a full store pushes out the
  // least recently used entry, which is reported to the eviction callback; a replacement is not.
  void Add(const K& key, V value, clock::Duration ttl) {
    std::optional<clock::TimePoint> expires_at;
    if (ttl > clock::Duration::zero()) expires_at = clock_->Now() + ttl;
    std::optional<std::pair<K, V>> evicted;
    {
      std::lock_guard lock(mu_);
      if (auto it = index_.find(key); it != index_.end()) {
        it->second->value = std::move(value);
        it->second->expires_at = expires_at;
        order_.splice(order_.begin(), order_, it->second);
        return;
      }
      if (index_.size() >= size_) {
        auto& last = order_.back();
        index_.erase(last.key);
        evicted.emplace(std::move(last.key), std::move(last.value));
        order_.pop_back();
      }
      order_.push_front(Node{key, std::move(value), expires_at});
      index_.emplace(key, order_.begin());
    }
    if (evicted && on_evict_) on_evict_(evicted->first, evicted->second);
  }

  size_t Len() const {
    std::lock_guard lock(mu_);
    return index_.size();
  }

 private:
  struct Node {
    K key;
    V value;
    std::optional<clock::TimePoint> expires_at;  // none: leaves only by the size bound
  };

  const size_t size_;
  const EvictFn on_evict_;
  const std::shared_ptr<clock::Clock> clock_;
  mutable std::mutex mu_;
  std::list<Node> order_;  // most recently used first
  std::unordered_map<K, typename std::list<Node>::iterator, Hash, KeyEqual> index_;
};

}  // namespace vexmor::cache
