#include "platform/sstable/block_cache.h"

#include <algorithm>
#include <list>
#include <mutex>
#include <unordered_map>

namespace vexmor::sstable {
namespace {

// Shards keep lock contention low, but each must still hold several blocks of a few KiB.
constexpr size_t kMaxShards = 16;
constexpr size_t kMinShardCapacity = size_t{4} << 20;
// File names FileId remembers: each costs its name and a few dozen bytes, and a cache of a few
// hundred MiB holds blocks of fewer files than this.
constexpr size_t kRememberedNames = 16 * 1024;

struct CacheKey {
  uint64_t id;
  uint64_t offset;
  bool operator==(const CacheKey&) const = default;
};

uint64_t Mix(uint64_t id, uint64_t offset) {
  uint64_t h = id * 0x9e3779b97f4a7c15ull ^ (offset + 0x632be59bd9b4e019ull);
  h ^= h >> 29;
  h *= 0xbf58476d1ce4e5b9ull;
  return h ^ (h >> 32);
}

struct CacheKeyHash {
  size_t operator()(const CacheKey& k) const { return Mix(k.id, k.offset); }
};

}  // namespace

class BlockCache::Shard {
 public:
  explicit Shard(size_t capacity) : capacity_(capacity) {}

  BlockRef Lookup(const CacheKey& key) {
    std::lock_guard lock(mu_);
    auto it = index_.find(key);
    if (it == index_.end()) return nullptr;
    lru_.splice(lru_.begin(), lru_, it->second);
    return it->second->block;
  }

  void Insert(const CacheKey& key, BlockRef block) {
    const size_t charge = block->Charge();
    if (charge > capacity_) return;
    std::lock_guard lock(mu_);
    if (auto it = index_.find(key); it != index_.end()) Erase(it);
    while (usage_ + charge > capacity_ && !lru_.empty()) Erase(index_.find(lru_.back().key));
    lru_.push_front(Entry{key, std::move(block), charge});
    index_.emplace(key, lru_.begin());
    usage_ += charge;
  }

  size_t Usage() {
    std::lock_guard lock(mu_);
    return usage_;
  }

 private:
  struct Entry {
    CacheKey key;
    BlockRef block;
    size_t charge;
  };
  using Index = std::unordered_map<CacheKey, std::list<Entry>::iterator, CacheKeyHash>;

  void Erase(Index::iterator it) {
    usage_ -= it->second->charge;
    lru_.erase(it->second);
    index_.erase(it);
  }

  const size_t capacity_;
  std::mutex mu_;
  std::list<Entry> lru_;  // most recently used first
  Index index_;           // every entry of lru_, by key
  size_t usage_ = 0;      // sum of the charges in lru_, never above capacity_
};

std::shared_ptr<BlockCache> BlockCache::New(size_t capacity) {
  return std::shared_ptr<BlockCache>(new BlockCache(capacity));
}

BlockCache::BlockCache(size_t capacity) : capacity_(capacity) {
  if (capacity == 0) return;
  const size_t n = std::clamp<size_t>(capacity / kMinShardCapacity, 1, kMaxShards);
  for (size_t i = 0; i < n; ++i) shards_.push_back(std::make_unique<Shard>(capacity / n));
}

BlockCache::~BlockCache() = default;

BlockCache::Shard& BlockCache::ShardFor(uint64_t id, uint64_t offset) {
  return *shards_[Mix(id, offset) % shards_.size()];
}

uint64_t BlockCache::FileId(std::string_view name) {
  // Nothing is kept without shards, so there is nothing to find again either.
  if (shards_.empty()) return NewId();
  std::lock_guard lock(names_mu_);
  if (auto it = names_.find(name); it != names_.end()) return it->second;
  if (names_.size() >= kRememberedNames) names_.clear();
  return names_.emplace(std::string(name), NewId()).first->second;
}

BlockRef BlockCache::Lookup(uint64_t id, uint64_t offset) {
  if (shards_.empty()) return nullptr;
  return ShardFor(id, offset).Lookup(CacheKey{id, offset});
}

void BlockCache::Insert(uint64_t id, uint64_t offset, BlockRef block) {
  if (shards_.empty() || block == nullptr) return;
  ShardFor(id, offset).Insert(CacheKey{id, offset}, std::move(block));
}

size_t BlockCache::Usage() const {
  size_t total = 0;
  for (const auto& shard : shards_) total += shard->Usage();
  return total;
}

}  // namespace vexmor::sstable
