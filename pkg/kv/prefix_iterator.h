#pragma once
// Scans of the keys that begin with a prefix.

#include <memory>
#include <string>

#include "pkg/kv/store.h"

namespace vexmor::kv {

// The entries of the inner iterator while their keys begin with the prefix; the first key outside
// it ends the iteration, and nothing after it is read.
class PrefixIterator final : public EntriesIterator {
 public:
  PrefixIterator(std::unique_ptr<EntriesIterator> iterator, std::string prefix, std::string partition_key);

  // Close and Err are the inner iterator's.
  void Close() override { iterator_->Close(); }
  // Null once the iteration has ended.
  const kv::Entry* Entry() const override { return completed_ ? nullptr : iterator_->Entry(); }
  Error Err() const override { return iterator_->Err(); }
  bool Next() override;
  // Seeks the inner iterator and lets the iteration go on, also after it ended.
  void SeekGE(std::string_view key) override;

  const std::string& Prefix() const { return prefix_; }
  const std::string& PartitionKey() const { return partition_key_; }

 private:
  std::unique_ptr<EntriesIterator> iterator_;
  std::string prefix_;
  std::string partition_key_;  // the scanned partition, kept for reference
  bool completed_ = false;     // set once the iteration has ended
};

// The partition's keys that begin with prefix, from `after` on (inclusive) when `after` sorts
// after the prefix, else from the prefix. An empty prefix admits every key. Scan errors are
// returned unchanged.
Result<std::unique_ptr<EntriesIterator>> ScanPrefix(const Context& ctx, Store& store, std::string_view partition_key,
                                                    std::string_view prefix, std::string_view after);

}  // namespace vexmor::kv
