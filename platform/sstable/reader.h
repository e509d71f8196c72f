#pragma once
// Opening a table and reading its blocks.

#include <cstdint>
#include <memory>
#include <string_view>

#include "platform/errors/errors.h"
#include "platform/sstable/block.h"
#include "platform/sstable/block_cache.h"
#include "platform/sstable/file.h"
#include "platform/sstable/format.h"
#include "platform/sstable/properties.h"

namespace vexmor::sstable {

class Iterator;

// The only key order a table may declare.
inline constexpr std::string_view kComparatorName = "leveldb.BytewiseComparator";
// The merge operator a table may declare besides none: the name vexmor servers write. Values are
// never merged here; the name only has to be one the writer could have meant.
inline constexpr std::string_view kMergeOperatorName = "pebble.concatenate";

class Reader {
 public:
  // Checks the footer, reads the metaindex and the properties and checks the comparator and
  // merge-operator names. cache may be null (nothing is cached). file_name, when not empty, names
  // the file for the cache (BlockCache::FileId, whose requirement it must meet), so that blocks this
  // reader reads serve later opens of the name and blocks they read serve this one; empty, the
  // reader's blocks serve it alone. On failure the file is closed.
  static Result<std::unique_ptr<Reader>> Open(std::unique_ptr<ReadableFile> file, std::shared_ptr<BlockCache> cache,
                                              std::string_view file_name = {});
  // Closes the reader when Close was not called.
  ~Reader();
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  // A point iterator over every record, positioned before the first one. Reading the index block
  // happens here, so a damaged index is this call's error. REQUIRES: the reader outlives the iterator.
  Result<std::unique_ptr<Iterator>> NewIterator();

  // Releases the block cache and closes the file, returning the file's close error. Blocks already
  // handed out stay valid; a second Close does nothing. REQUIRES: every iterator is closed.
  Error Close();

  int Format() const { return footer_.format; }
  const Footer& GetFooter() const { return footer_; }
  const MetaIndex& GetMetaIndex() const { return meta_; }
  const Properties& GetProperties() const { return props_; }
  bool HasValueBlocks() const { return footer_.format >= 5 && props_.num_value_blocks > 0; }

  // Reads (or finds in the block cache) the block at handle, checks its trailer, decompresses and
  // parses it. Value blocks are read as Raw blocks, everything else with its entries checked.
  enum class BlockKind { kData, kIndex, kValue };
  Result<BlockRef> ReadBlock(BlockHandle handle, BlockKind kind);

 private:
  Reader(std::unique_ptr<ReadableFile> file, uint64_t file_size);
  Result<BlockBuffer> ReadBlockContents(BlockHandle handle);
  Error Load();

  std::unique_ptr<ReadableFile> file_;  // null once closed
  const uint64_t file_size_;
  std::shared_ptr<BlockCache> cache_;  // null when not caching or closed
  uint64_t cache_id_ = 0;
  Footer footer_;
  MetaIndex meta_;
  Properties props_;
};

}  // namespace vexmor::sstable
