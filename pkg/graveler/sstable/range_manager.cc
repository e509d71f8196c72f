/*
 * Each read opens its table anew through the tiered file cache, under a block cache name that is
 * the same for each open of the same file. NewRangeIterator passes the open table on to the
 * iterator it returns, whereas a lookup closes its table before returning a copied record.
 * Existence and URI questions go straight to the file system, and GetWriter builds a disk writer
 * over the same file system and storage id.
 */
#include "pkg/graveler/sstable/range_manager.h"

#include <utility>

#include "pkg/graveler/graveler.h"
#include "pkg/graveler/sstable/disk_writer.h"
#include "pkg/graveler/sstable/iterator.h"
#include "pkg/logging/logging.h"
#include "platform/sstable/internal_key.h"
#include "platform/sstable/iterator.h"

namespace vexmor::graveler::sstable {

namespace vsst = ::vexmor::sstable;

// The initialisers run in the order the members are declared, so cache_scope_ must read the member
// cache_: the parameter has been moved from by then. Without a cache the scope is 0 and goes
// unused.
RangeManager::RangeManager(std::shared_ptr<vsst::BlockCache> cache, std::shared_ptr<FS> fs, block::HashAlgorithm hash,
                           committed::StorageID storage_id)
    : cache_(std::move(cache)),
      cache_scope_(cache_ ? cache_->NewId() : 0),
      fs_(std::move(fs)),
      hash_(hash),
      storage_id_(std::move(storage_id)) {}

std::shared_ptr<RangeManager> NewSSTableRangeManager(std::shared_ptr<vsst::BlockCache> cache, std::shared_ptr<FS> fs,
                                                     block::HashAlgorithm hash, committed::StorageID storage_id) {
  return std::make_shared<RangeManager>(std::move(cache), std::move(fs), hash, std::move(storage_id));
}

Result<std::unique_ptr<vsst::Reader>> RangeManager::OpenTable(const Context& ctx, const committed::Namespace& ns,
                                                              const committed::ID& id) const {
  auto file = fs_->Open(ctx, storage_id_, ns, id);
  if (!file) return Fail(errors::Wrapf(file.error(), "open sstable file {} {}", ns, id));
  // The namespace is length-prefixed, so no two (namespace, id) pairs of the manager share a name.
  std::string cache_name;
  // With scope 7, namespace "a" and id "bc" give "7 1:abc", while "ab" and "c" give "7 2:abc";
  // without the length both would be "7 abc" and share blocks.
  if (cache_) cache_name = fmt::format("{} {}:{}{}", cache_scope_, ns.size(), ns, id);
  // Reader::Open closes the file when it fails.
  auto table = vsst::Reader::Open(std::move(*file), cache_, cache_name);
  if (!table) return Fail(errors::Wrapf(table.error(), "open sstable reader {} {}", ns, id));
  return std::move(*table);
}

Result<std::unique_ptr<committed::ValueIterator>> RangeManager::NewRangeIterator(const Context& ctx,
                                                                                 const committed::Namespace& ns,
                                                                                 const committed::ID& id) const {
  auto table = OpenTable(ctx, ns, id);
  if (!table) return Fail(table.error());
  auto it = (*table)->NewIterator();
  if (!it) {
    // No Iterator owns the table yet, so it is closed here. A failure to close is only logged, and
    // the caller gets the error that stopped the iterator.
    if (Error err = (*table)->Close()) {
      logging::FromContext(ctx).WithError(err).Errorf("Failed de-referencing sstable {}", id);
    }
    return Fail(errors::Wrap(it.error(), "creating sstable iterator"));
  }
  return std::make_unique<Iterator>(std::move(*table), std::move(*it));
}

namespace {

// The internal key as text for error messages: user key, then "#sequence,kind".
std::string InternalKeyText(std::string_view ikey) {
  // The low eight bits are the kind and the rest is the sequence number: a trailer of 0x501 prints
  // as "#5,1".
  const uint64_t trailer = vsst::Trailer(ikey);
  return fmt::format("{}#{},{}", vsst::UserKey(ikey), trailer >> 8, trailer & 0xff);
}

}  // namespace

// Serves both lookups: it seeks to the first key not less than key, and exact then demands
// equality. The nested lambdas let each outcome, found or failed, pass through the two Close
// calls, iterator first and table second. Close errors are logged and leave the result as it is.
Result<committed::Record> RangeManager::Lookup(const Context& ctx, const committed::Namespace& ns,
                                               const committed::ID& id, std::string_view key, bool exact) const {
  auto table = OpenTable(ctx, ns, id);
  if (!table) return Fail(table.error());
  const logging::Logger log = logging::FromContext(ctx);
  Result<committed::Record> result = [&]() -> Result<committed::Record> {
    auto it = (*table)->NewIterator();
    if (!it) return Fail(errors::Wrap(it.error(), "create iterator"));
    vsst::Iterator& iter = **it;
    Result<committed::Record> found = [&]() -> Result<committed::Record> {
      // UserKey is read only when the seek landed on an entry. With keys b and d, seeking c lands
      // on d, which counts for GetValueGE but not for GetValue.
      const bool counts = iter.SeekGE(key) && (!exact || iter.UserKey() == key);
      if (counts) {
        auto value = iter.Value();
        if (!value) {
          return Fail(errors::Wrapf(value.error(), "extract value from sstable id {} (key {})", id,
                                    InternalKeyText(iter.Key())));
        }
        // Copied into strings of its own, because the iterator and the table are closed before the
        // caller sees the record.
        return committed::Record{std::string(iter.UserKey()), std::string(*value)};
      }
      // Tested before reporting not-found, so a read failure is not taken for an absent key. The
      // two prefixes tell an exact lookup from a GetValueGE.
      if (iter.Err()) {
        return Fail(exact ? errors::Wrapf(iter.Err(), "read key from sstable id {}", id)
                          : errors::Wrapf(iter.Err(), "read metarange from sstable id {}", id));
      }
      return Fail(errors::Wrap(graveler::ErrGravelerNotFound, "key"));
    }();
    if (Error err = iter.Close()) log.WithError(err).Error("close iterator");
    return found;
  }();
  if (Error err = (*table)->Close()) log.WithError(err).Error("close reader");
  return result;
}

Result<committed::Record> RangeManager::GetValue(const Context& ctx, const committed::Namespace& ns,
                                                 const committed::ID& id, std::string_view key) const {
  return Lookup(ctx, ns, id, key, /*exact=*/true);
}

Result<committed::Record> RangeManager::GetValueGE(const Context& ctx, const committed::Namespace& ns,
                                                   const committed::ID& id, std::string_view key) const {
  return Lookup(ctx, ns, id, key, /*exact=*/false);
}

Result<bool> RangeManager::Exists(const Context& ctx, const committed::Namespace& ns, const committed::ID& id) const {
  return fs_->Exists(ctx, storage_id_, ns, id);
}

Result<std::string> RangeManager::GetURI(const Context& ctx, const committed::ID& id) const {
  return fs_->GetRemoteURI(ctx, id);
}

Error RangeManager::Close() {
  // A table opened after this would be read without a cache, under an empty cache name.
  cache_.reset();
  return {};
}

Result<std::unique_ptr<committed::RangeWriter>> RangeManager::GetWriter(const Context& ctx,
                                                                        const committed::Namespace& ns,
                                                                        const Metadata& metadata) const {
  // Each writer gets a hasher of its own, so the digests of files written side by side do not mix.
  auto w = DiskWriter::New(ctx, fs_, storage_id_, ns, block::Hasher(hash_), metadata);
  if (!w) return Fail(w.error());
  return std::unique_ptr<committed::RangeWriter>(std::move(*w));
}

}  // namespace vexmor::graveler::sstable
