#pragma once
// The block cache shared by every table reader of the process: decompressed blocks keyed by the
// identity of the file a reader has open and the block's offset, bounded by bytes, split into shards
// that each evict their least recently used blocks. A block handed out stays alive while anyone
// holds it, also after eviction; with capacity 0 nothing is kept, so a block lives only while an
// iterator holds it.
//
// An open takes either a fresh identity (NewId), so that its blocks serve that open only, or the
// identity of a file's name (FileId), so that every open of the name finds the blocks an earlier
// one read: a walk that opens its file anew, as the range manager does, then hits. Blocks of an
// identity that no open uses any more are not looked for (that would cost a scan of every shard);
// they are simply the first to age out.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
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
  // The identity of the file named name: the same for every call with that name while the cache
  // remembers it. It remembers a bounded number of names; when that many are known it forgets them
  // all, and each gets a new identity on its next call. REQUIRES: the name stands for the bytes:
  // every file opened under it holds the same ones, as immutable files named by their content do.
  uint64_t FileId(std::string_view name);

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
  struct NameHash {
    using is_transparent = void;
    size_t operator()(std::string_view name) const { return std::hash<std::string_view>{}(name); }
  };
  std::mutex names_mu_;
  std::unordered_map<std::string, uint64_t, NameHash, std::equal_to<>> names_;  // FileId's identities
};

}  // namespace vexmor::sstable
