#pragma once
// A get-or-compute cache: at most `size` entries, least recently used first out, each entry
// expiring after the cache's expiry plus a per-entry jitter (or an expiry its setter chooses).
// A miss runs the caller's setter through a single flight, so concurrent misses of one key run it
// once; errors are handed to every waiting caller and never stored.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "pkg/cache/lru.h"
#include "pkg/cache/only_one.h"
#include "platform/clock/clock.h"
#include "platform/errors/errors.h"

namespace vexmor::cache {

inline const Error ErrInvalidSize = errors::New("cache size must be at least 1");

// What a setter of GetOrSetWithExpiry reports: the value and how long to keep it. An expiry of
// exactly zero means the cache's expiry plus jitter; a negative one keeps the entry with no expiry
// time. The expiry counts from since when given (a time read earlier, so that a caller storing many
// answers reads the clock once; an earlier start only makes the entry leave sooner), otherwise from
// the time the entry is stored.
template <typename V>
struct WithExpiry {
  V value;
  clock::Duration expiry{};
  std::optional<clock::TimePoint> since{};
};

template <typename V>
using SetFn = std::function<Result<V>()>;
template <typename V>
using SetFnWithExpiry = std::function<Result<WithExpiry<V>>()>;
using JitterFn = std::function<clock::Duration()>;

// A jitter source: uniform in [0, jitter) from the process's non-cryptographic random source when
// jitter > 0, otherwise always zero.
JitterFn NewJitterFn(clock::Duration jitter);

template <typename K, typename V>
class Cache {
 public:
  virtual ~Cache() = default;
  virtual Result<V> GetOrSet(const K& key, const SetFn<V>& setter) = 0;
  virtual Result<V> GetOrSetWithExpiry(const K& key, const SetFnWithExpiry<V>& setter) = 0;
};

template <typename K, typename V, typename Hash = std::hash<K>, typename KeyEqual = std::equal_to<K>>
class GetSetCache final : public Cache<K, V> {
 public:
  using EvictFn = typename ExpiringLRU<K, V, Hash, KeyEqual>::EvictFn;

  GetSetCache(size_t size, clock::Duration expiry, JitterFn jitter, EvictFn on_evict,
              std::shared_ptr<clock::Clock> clock)
      : lru_(size, std::move(on_evict), std::move(clock)), expiry_(expiry), jitter_fn_(std::move(jitter)) {}

  Result<V> GetOrSet(const K& key, const SetFn<V>& setter) override {
    return GetOrSetWithExpiry(key, [&setter]() -> Result<WithExpiry<V>> {
      auto v = setter();
      if (!v) return Fail(v.error());
      return WithExpiry<V>{std::move(*v), clock::Duration::zero()};
    });
  }

  Result<V> GetOrSetWithExpiry(const K& key, const SetFnWithExpiry<V>& setter) override {
    // Hashed once for the look-up, the single flight and the store: keys may be long.
    const size_t hash = Hash{}(key);
    if (auto hit = lru_.Get(key, hash)) return std::move(*hit);
    // One pointer captured, so the function object needs no allocation of its own on every miss.
    const Miss miss{this, &key, hash, &setter};
    return computations_.Compute(key, hash, [m = &miss]() { return m->self->Set(*m->key, m->hash, *m->setter); });
  }

 private:
  struct Miss {
    GetSetCache* self;
    const K* key;
    size_t hash;
    const SetFnWithExpiry<V>* setter;
  };

  // Runs the setter and stores what it returns.
  Result<V> Set(const K& key, size_t hash, const SetFnWithExpiry<V>& setter) {
    auto got = setter();
    if (!got) return Fail(got.error());
    clock::Duration ttl = got->expiry;
    if (ttl == clock::Duration::zero()) ttl = (jitter_fn_ ? jitter_fn_() : clock::Duration::zero()) + expiry_;
    std::optional<clock::TimePoint> expires_at;
    if (ttl > clock::Duration::zero()) expires_at = (got->since ? *got->since : lru_.Clock().Now()) + ttl;
    lru_.AddUntil(key, hash, got->value, expires_at);
    return std::move(got->value);
  }

  ExpiringLRU<K, V, Hash, KeyEqual> lru_;
  ChanOnlyOne<K, V, Hash, KeyEqual> computations_;
  const clock::Duration expiry_;  // default time to live; zero with no jitter: never expires
  const JitterFn jitter_fn_;
};

// A cache of at most size entries (ErrInvalidSize below 1). on_evict, when set, is called for each
// entry pushed out by the size bound. The clock decides expiry; tests pass a manual one.
template <typename K, typename V, typename Hash = std::hash<K>, typename KeyEqual = std::equal_to<K>>
Result<std::shared_ptr<GetSetCache<K, V, Hash, KeyEqual>>> NewCacheWithEviction(
    int64_t size, clock::Duration expiry, JitterFn jitter,
    typename GetSetCache<K, V, Hash, KeyEqual>::EvictFn on_evict = nullptr,
    std::shared_ptr<clock::Clock> clock = clock::Real()) {
  if (size < 1) return Fail(errors::Wrapf(ErrInvalidSize, "new cache of size {}", size));
  return std::make_shared<GetSetCache<K, V, Hash, KeyEqual>>(static_cast<size_t>(size), expiry, std::move(jitter),
                                                             std::move(on_evict), std::move(clock));
}

}  // namespace vexmor::cache
