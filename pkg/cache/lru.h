#pragma once
// A size-bounded least-recently-used store whose entries may carry an expiry time. Lookups and
// additions are serialised by one lock; the eviction callback runs after that lock is released, so
// it may use the store.

#include <algorithm>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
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
  ~ExpiringLRU() {
    for (Entry* e = newest_; e != nullptr;) delete std::exchange(e, e->older);
  }
  ExpiringLRU(const ExpiringLRU&) = delete;
  ExpiringLRU& operator=(const ExpiringLRU&) = delete;

  // The value of an unexpired entry, which becomes the most recently used one. An expired entry is
  // dropped (without a callback) and counts as absent.
  std::optional<V> Get(const K& key) { return Get(key, Hash{}(key)); }
  // The same, with hash = Hash{}(key) computed by the caller, which may need it again.
  std::optional<V> Get(const K& key, size_t hash) {
    std::lock_guard lock(mu_);
    if (count_ == 0) return std::nullopt;
    const size_t at = Find(key, Mix(hash));
    Entry* e = slots_[at].entry;
    if (e == nullptr) return std::nullopt;
    Unlink(e);
    if (e->expires_at && clock_->Now() >= *e->expires_at) {
      Erase(at);
      delete e;
      return std::nullopt;
    }
    PushFront(e);
    return e->value;
  }

  // Adds or replaces the entry for key as the most recently used one. ttl > 0 makes it expire ttl
  // after now; otherwise it has no expiry time. Adding a new key to a full store pushes out the
  // least recently used entry, which is reported to the eviction callback; a replacement is not.
  void Add(const K& key, V value, clock::Duration ttl) {
    std::optional<clock::TimePoint> expires_at;
    if (ttl > clock::Duration::zero()) expires_at = clock_->Now() + ttl;
    AddUntil(key, Hash{}(key), std::move(value), expires_at);
  }
  // The same with the expiry time given (none: no expiry time) and hash = Hash{}(key) computed by
  // the caller.
  void AddUntil(const K& key, size_t key_hash, V value, std::optional<clock::TimePoint> expires_at) {
    const size_t hash = Mix(key_hash);
    std::unique_ptr<Entry> evicted;
    {
      std::lock_guard lock(mu_);
      if (count_ > 0) {
        if (Entry* e = slots_[Find(key, hash)].entry) {
          e->value = std::move(value);
          e->expires_at = expires_at;
          Unlink(e);
          PushFront(e);
          return;
        }
      }
      if (count_ >= size_) {
        evicted.reset(oldest_);
        Unlink(oldest_);
        Erase(Find(evicted->key, evicted->hash));
      }
      if (2 * (count_ + 1) > slots_.size()) Grow();
      auto* e = new Entry{key, std::move(value), expires_at, hash};
      slots_[Find(key, hash)] = Slot{hash, e};
      ++count_;
      PushFront(e);
    }
    if (evicted && on_evict_) on_evict_(evicted->key, evicted->value);
  }

  const clock::Clock& Clock() const { return *clock_; }

  size_t Len() const {
    std::lock_guard lock(mu_);
    return count_;
  }

 private:
  struct Entry {
    K key;
    V value;
    std::optional<clock::TimePoint> expires_at;  // none: leaves only by the size bound
    size_t hash;                                 // Mix(Hash(key))
    Entry* newer = nullptr;
    Entry* older = nullptr;
  };
  // The index is an open-addressed table of hashes and entry pointers, probed linearly: looking up
  // a key reads a cache line or two of one array and only the entries whose hash matches. A miss,
  // which every new key meets, reads no entry at all; chained nodes would cost a random memory
  // access each.
  struct Slot {
    size_t hash = 0;
    Entry* entry = nullptr;  // null: the slot is free
  };

  // Spreads the hash over all bits, since slots are picked by its low ones.
  static size_t Mix(size_t h) {
    h ^= h >> 33;
    h *= 0xff51afd7ed558ccdull;
    return h ^ (h >> 33);
  }

  // The slot holding key, or the free slot where it would go. REQUIRES: a free slot exists.
  size_t Find(const K& key, size_t hash) const {
    const size_t mask = slots_.size() - 1;
    for (size_t i = hash & mask;; i = (i + 1) & mask) {
      const Slot& slot = slots_[i];
      if (slot.entry == nullptr || (slot.hash == hash && KeyEqual{}(slot.entry->key, key))) return i;
    }
  }

  // Frees slot at, moving later slots of its probe run back so that no lookup stops short.
  void Erase(size_t at) {
    const size_t mask = slots_.size() - 1;
    for (size_t next = (at + 1) & mask; slots_[next].entry != nullptr; next = (next + 1) & mask) {
      const size_t home = slots_[next].hash & mask;
      // The entry at next may move to at only if its home does not lie in (at, next].
      const bool stays = at <= next ? (at < home && home <= next) : (at < home || home <= next);
      if (stays) continue;
      slots_[at] = slots_[next];
      at = next;
    }
    slots_[at] = Slot{};
    --count_;
  }

  // Doubles the table (at least 16 slots), keeping it at most half full.
  void Grow() {
    std::vector<Slot> old = std::exchange(slots_, std::vector<Slot>(std::max<size_t>(16, 2 * slots_.size())));
    const size_t mask = slots_.size() - 1;
    for (const Slot& slot : old) {
      if (slot.entry == nullptr) continue;
      size_t i = slot.hash & mask;
      while (slots_[i].entry != nullptr) i = (i + 1) & mask;
      slots_[i] = slot;
    }
  }

  void Unlink(Entry* e) {
    (e->newer ? e->newer->older : newest_) = e->older;
    (e->older ? e->older->newer : oldest_) = e->newer;
    e->newer = e->older = nullptr;
  }
  void PushFront(Entry* e) {
    e->older = newest_;
    if (newest_) newest_->newer = e;
    newest_ = e;
    if (!oldest_) oldest_ = e;
  }

  const size_t size_;
  const EvictFn on_evict_;
  const std::shared_ptr<clock::Clock> clock_;
  mutable std::mutex mu_;
  std::vector<Slot> slots_;  // a power of two in size once anything was added, at most half full
  size_t count_ = 0;         // entries, each in exactly one slot and in the recency list
  Entry* newest_ = nullptr;  // the most recently used entry; null when empty
  Entry* oldest_ = nullptr;  // the least recently used entry, the next to go
};

}  // namespace vexmor::cache
