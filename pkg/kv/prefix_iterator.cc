/*
 * Limits a partition scan to one prefix: ScanPrefix picks the start key and wraps the store's
 * iterator, and Next stops at the first key outside the prefix, which relies on keys arriving in
 * order.
 */
#include "pkg/kv/prefix_iterator.h"

namespace vexmor::kv {

PrefixIterator::PrefixIterator(std::unique_ptr<EntriesIterator> iterator, std::string prefix, std::string partition_key)
    : iterator_(std::move(iterator)), prefix_(std::move(prefix)), partition_key_(std::move(partition_key)) {}

bool PrefixIterator::Next() {
  if (completed_) return false;
  if (iterator_->Next()) {
    const kv::Entry* e = iterator_->Entry();
    if (e != nullptr && e->key.starts_with(prefix_)) return true;
  }
  // Also reached when the inner iterator fails; Err tells that from a normal end.
  completed_ = true;
  return false;
}

void PrefixIterator::SeekGE(std::string_view key) {
  iterator_->SeekGE(key);
  completed_ = false;
}

Result<std::unique_ptr<EntriesIterator>> ScanPrefix(const Context& ctx, Store& store, std::string_view partition_key,
                                                    std::string_view prefix, std::string_view after) {
  // With prefix "ab/", after "ab/3" starts at "ab/3" and after "aa" at "ab/"; after "b" starts
  // past the prefix, so the first Next ends the scan.
  const std::string_view start = !after.empty() && after > prefix ? after : prefix;
  auto iter = store.Scan(ctx, partition_key, ScanOptions{.key_start = std::string(start), .batch_size = 0});
  if (!iter) return iter;
  return std::make_unique<PrefixIterator>(*std::move(iter), std::string(prefix), std::string(partition_key));
}

}  // namespace vexmor::kv
