#pragma once
// The block cache shared by every table reader of the process: decompressed blocks keyed by the
// identity of the open reader and the block's offset, bounded by bytes, split into shards that each
// evict their least recently used blocks. A block handed out stays alive while anyone holds it, also
// after eviction; with capacity 0 nothing is kept, so a block lives only while an iterator holds it.
// Blocks of a closed reader are not looked for on close (that would cost a scan of every shard):
// their identity never comes back, so they are simply the first to age out.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "platform/sstable/block.h"

namespace vexmor::sstable {

class BlockCache {
 public:
  // A cache holding at most capacity bytes of blocks (as Block::Charge counts them).
  static std::shared_ptr<BlockCache> New(size_t capacity);
  ~BlockCache();
  BlockCache(const BlockCache&) = delete;
  BlockCache& operator=(const BlockCache&) = delete;

  // A fresh identity for one open reader; identities are never reused.
  uint64_t NewId() { return next_id_.fetch_add(1, std::memory_order_relaxed); }

  // The block cached under (id, offset), or null.
  BlockRef Lookup(uint64_t id, uint64_t offset);
  // Caches block under (id, offset), evicting older blocks of its shard to make room. A block larger
  // than a shard's capacity is not cached.
  void Insert(uint64_t id, uint64_t offset, BlockRef block);

  size_t Capacity() const { return capacity_; }
  // Bytes currently charged to cached blocks.
  size_t Usage() const;

 private:
  class Shard;
  explicit BlockCache(size_t capacity);
  Shard& ShardFor(uint64_t id, uint64_t offset);

  const size_t capacity_;
  std::vector<std::unique_ptr<Shard>> shards_;
  std::atomic<uint64_t> next_id_{1};
};

}  // namespace vexmor::sstable
