#pragma once
// What a caller made of reads of one store (a decoded record, a list gathered from a few scans),
// kept with the store's write sequence and handed out again for as long as the sequence stands
// still. The answer is then exactly what reading again would give: the memo changes what a result
// costs, never what it is, so it needs no expiry and no invalidation of its own. A store that
// cannot tell its sequence (Store::WriteSequence) gets no memo at all: every call loads.
//
// Only successes are kept, under the sequence read before they were loaded, so a load that a write
// overtook (and may mix two states) is never handed out again; it is not even stored. Failures (a
// missing record, a cancelled read) always load again. The memo is split in shards, each holding
// values of one sequence only: the first look-up of a shard after a write drops all it held, so a
// value the store no longer holds (a deleted credential's secret, say) does not stay in memory
// until its key is asked about again. Each shard keeps at most its share of the capacity, counted
// in the units that Weigh gives a value (one per value unless told otherwise); a full shard makes
// room by dropping values it holds.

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

// Every value counts as one.
struct WeighOne {
  template <typename T>
  size_t operator()(const T&) const {
    return 1;
  }
};

template <typename T, typename Weigh = WeighOne>
class ReadMemo {
 public:
  static constexpr size_t kShards = 8;
  static constexpr size_t kDefaultCapacity = 1024;

  // The memo of one store, which must outlive the memo. capacity is rounded up to a multiple of
  // kShards.
  explicit ReadMemo(Store& store, size_t capacity = kDefaultCapacity)
      : store_(store), shard_capacity_(std::max<size_t>(1, (capacity + kShards - 1) / kShards)) {}

  // The value kept for key if it was loaded at the store's current sequence; otherwise what load
  // returns, kept when it is a value and the sequence did not move while load ran. load reads
  // this memo's store only, and nothing that may change without a write to it.
  template <typename Load>
  Result<T> Get(std::string_view key, Load&& load) {
    const std::optional<uint64_t> before = store_.WriteSequence();
    if (!before) return std::forward<Load>(load)();
    Shard& shard = shards_[std::hash<std::string_view>{}(key) % kShards];
    std::shared_ptr<const T> kept;
    Entries dropped;  // freed after the lock is released: values may be large
    {
      std::lock_guard lock(shard.mu);
      dropped = shard.MoveTo(*before);
      if (shard.sequence == *before) {
        if (auto it = shard.entries.find(key); it != shard.entries.end()) kept = it->second.value;
      }
    }
    // Copied outside the lock: readers of one hot key would otherwise queue behind each copy.
    if (kept) return *kept;
    Result<T> loaded = std::forward<Load>(load)();
    if (loaded && store_.WriteSequence() == before) {
      const size_t weight = Weigh{}(*loaded);
      if (weight > shard_capacity_) return loaded;
      auto value = std::make_shared<const T>(*loaded);
      Entries more;  // declared before the lock, so freed after it
      std::lock_guard lock(shard.mu);
      more = shard.MoveTo(*before);
      // A shard already at a later sequence holds nothing this value could join.
      if (shard.sequence == *before) shard.Keep(key, Entry{std::move(value), weight}, shard_capacity_);
    }
    return loaded;
  }

 private:
  struct Entry {
    std::shared_ptr<const T> value;
    size_t weight = 0;
  };
  struct KeyHash {
    using is_transparent = void;
    size_t operator()(std::string_view key) const { return std::hash<std::string_view>{}(key); }
  };
  using Entries = std::unordered_map<std::string, Entry, KeyHash, std::equal_to<>>;

  // All below: under mu.
  struct Shard {
    std::mutex mu;
    uint64_t sequence = 0;  // of every value held
    Entries entries;
    size_t weight = 0;  // of every value held

    // Moves the shard on to a later sequence, handing back the values it held; an earlier
    // sequence (a caller that read it before a write) leaves the shard as it is.
    Entries MoveTo(uint64_t later) {
      if (later <= sequence) return {};
      sequence = later;
      weight = 0;
      return std::exchange(entries, {});
    }

    void Keep(std::string_view key, Entry entry, size_t capacity) {
      if (auto it = entries.find(key); it != entries.end()) {
        weight -= it->second.weight;
        entries.erase(it);
      }
      while (weight + entry.weight > capacity && !entries.empty()) {
        weight -= entries.begin()->second.weight;
        entries.erase(entries.begin());
      }
      weight += entry.weight;
      entries.emplace(std::string(key), std::move(entry));
    }
  };

  Store& store_;
  const size_t shard_capacity_;
  std::array<Shard, kShards> shards_;
};

}  // namespace vexmor::kv
