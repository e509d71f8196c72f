#pragma once
// The range manager: opens metarange and range files of a namespace through the tiered file cache
// and iterates or looks up their records.

#include <memory>
#include <string>
#include <string_view>

#include "pkg/block/digest.h"
#include "pkg/graveler/committed/committed.h"
#include "pkg/graveler/sstable/fs.h"
#include "platform/context/context.h"
#include "platform/errors/errors.h"
#include "platform/sstable/block_cache.h"
#include "platform/sstable/reader.h"

namespace vexmor::graveler::sstable {

// Safe for concurrent use: it keeps no mutable state besides its reference on the block cache,
// which only Close drops. Every iterator and lookup opens the table anew and closes it when done;
// the opens of one file share their blocks in the cache, since range and metarange files never
// change once stored under their name.
class RangeManager {
 public:
  RangeManager(std::shared_ptr<::vexmor::sstable::BlockCache> cache, std::shared_ptr<FS> fs, block::HashAlgorithm hash,
               committed::StorageID storage_id);
  RangeManager(const RangeManager&) = delete;
  RangeManager& operator=(const RangeManager&) = delete;

  // An iterator positioned before the first record of the file. The caller owns it and closes it.
  // Failures: "open sstable file %s %s: %w" (the cache's error; a missing object keeps the storage
  // adapter's not-found value recognisable), "open sstable reader %s %s: %w" (a damaged or
  // unsupported table), "creating sstable iterator: %w" (a damaged index).
  Result<std::unique_ptr<committed::ValueIterator>> NewRangeIterator(const Context& ctx, const committed::Namespace& ns,
                                                                     const committed::ID& id) const;
  // The record whose key equals key, or an error wrapping graveler::ErrGravelerNotFound.
  Result<committed::Record> GetValue(const Context& ctx, const committed::Namespace& ns, const committed::ID& id,
                                     std::string_view key) const;
  // The first record whose key is not less than key, or an error wrapping ErrGravelerNotFound.
  Result<committed::Record> GetValueGE(const Context& ctx, const committed::Namespace& ns, const committed::ID& id,
                                       std::string_view key) const;
  // Whether object storage holds the file.
  Result<bool> Exists(const Context& ctx, const committed::Namespace& ns, const committed::ID& id) const;
  Result<std::string> GetURI(const Context& ctx, const committed::ID& id) const;
  // A writer of a new file in the namespace, named by the manager's hash algorithm once closed.
  Result<std::unique_ptr<committed::RangeWriter>> GetWriter(const Context& ctx, const committed::Namespace& ns,
                                                            const Metadata& metadata) const;

  // Drops the reference on the block cache; always succeeds. REQUIRES: no call is running and every
  // iterator is closed.
  Error Close();

 private:
  Result<std::unique_ptr<::vexmor::sstable::Reader>> OpenTable(const Context& ctx, const committed::Namespace& ns,
                                                               const committed::ID& id) const;
  Result<committed::Record> Lookup(const Context& ctx, const committed::Namespace& ns, const committed::ID& id,
                                   std::string_view key, bool exact) const;

  std::shared_ptr<::vexmor::sstable::BlockCache> cache_;  // may be null
  // Scopes the names this manager gives its files in the cache: another manager may read other
  // storage, where the same names hold other files.
  const uint64_t cache_scope_;
  const std::shared_ptr<FS> fs_;
  const block::HashAlgorithm hash_;  // what writers name their files by
  const committed::StorageID storage_id_;
};

// cache may be null (nothing is cached).
std::shared_ptr<RangeManager> NewSSTableRangeManager(std::shared_ptr<::vexmor::sstable::BlockCache> cache,
                                                     std::shared_ptr<FS> fs, block::HashAlgorithm hash,
                                                     committed::StorageID storage_id);

}  // namespace vexmor::graveler::sstable
