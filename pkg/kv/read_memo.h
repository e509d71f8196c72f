#pragma once
// What a caller made of reads of one store (a decoded record, a list gathered from a few scans),
// kept with the store's write sequence and handed out again for as long as the sequence stands
// still. The answer is then exactly what reading again would give: the memo changes what a result
// costs, never what it is, so it needs no expiry and no invalidation of its own. A store that
// cannot tell its sequence (Store::WriteSequence) gets no memo at all: every call loads.
//
// Only successes are kept, under the sequence read before they were loaded, so a load that a write
// overtook (and may mix two states) is never handed out again; it is not even stored, to leave the
// room to others. Failures (a missing record, a cancelled read) always load again. At most `capacity` values are kept;
// a shard that fills up forgets all it holds, which after a write is only values that no longer match anyway.

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "pkg/kv/store.h"
#include "platform/errors/errors.h"

namespace vexmor::kv {

template <typename T>
class ReadMemo {
 public:
  static constexpr size_t kDefaultCapacity = 1024;

  // The memo of one store, which must outlive it.
  explicit ReadMemo(Store& store, size_t capacity = kDefaultCapacity)
      : store_(store), shard_capacity_(std::max<size_t>(1, capacity / kShards)) {}

  // The value kept for key if it was loaded at the store's current sequence; otherwise what load
  // returns, kept when it is a value and the sequence did not move while load ran. load reads
  // this memo's store only.
  template <typename Load>
  Result<T> Get(std::string_view key, Load&& load) {
    const std::optional<uint64_t> before = store_.WriteSequence();
    if (!before) return std::forward<Load>(load)();
    Shard& shard = shards_[std::hash<std::string_view>{}(key) % kShards];
    std::shared_ptr<const T> kept;
    {
      std::lock_guard lock(shard.mu);
      if (auto it = shard.entries.find(key); it != shard.entries.end() && it->second.sequence == *before) {
        kept = it->second.value;
      }
    }
    // Copied outside the lock: readers of one hot key would otherwise queue behind each copy.
    if (kept) return *kept;
    Result<T> loaded = std::forward<Load>(load)();
    if (loaded && store_.WriteSequence() == before) {
      auto value = std::make_shared<const T>(*loaded);
      std::lock_guard lock(shard.mu);
      if (shard.entries.size() >= shard_capacity_ && !shard.entries.contains(key)) shard.entries.clear();
      shard.entries.insert_or_assign(std::string(key), Entry{*before, std::move(value)});
    }
    return loaded;
  }

 private:
  static constexpr size_t kShards = 8;

  struct Entry {
    uint64_t sequence = 0;
    std::shared_ptr<const T> value;
  };
  struct KeyHash {
    using is_transparent = void;
    size_t operator()(std::string_view key) const { return std::hash<std::string_view>{}(key); }
  };
  struct Shard {
    std::mutex mu;
    std::unordered_map<std::string, Entry, KeyHash, std::equal_to<>> entries;  // guarded by mu
  };

  Store& store_;
  const size_t shard_capacity_;
  std::array<Shard, kShards> shards_;
};

}  // namespace vexmor::kv
