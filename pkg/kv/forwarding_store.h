#pragma once
// A store that hands every operation to another, for stores that change a few of them.

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>

#include "pkg/kv/store.h"

namespace vexmor::kv {

class ForwardingStore : public Store {
 public:
  explicit ForwardingStore(std::shared_ptr<Store> inner) : inner_(std::move(inner)) {}

  void Close() override { inner_->Close(); }
  Error WriteHealth() override { return inner_->WriteHealth(); }
  std::optional<uint64_t> WriteSequence() override { return inner_->WriteSequence(); }
  Error Delete(const Context& ctx, std::string_view partition_key, std::string_view key) override {
    return inner_->Delete(ctx, partition_key, key);
  }
  Error DeleteIf(const Context& ctx, std::string_view partition_key, std::string_view key,
                 const Predicate& predicate) override {
    return inner_->DeleteIf(ctx, partition_key, key, predicate);
  }
  Result<ValueWithPredicate> Get(const Context& ctx, std::string_view partition_key, std::string_view key) override {
    return inner_->Get(ctx, partition_key, key);
  }
  Result<std::unique_ptr<EntriesIterator>> Scan(const Context& ctx, std::string_view partition_key,
                                                const ScanOptions& options) override {
    return inner_->Scan(ctx, partition_key, options);
  }
  Error Set(const Context& ctx, std::string_view partition_key, std::string_view key,
            std::optional<std::string_view> value) override {
    return inner_->Set(ctx, partition_key, key, value);
  }
  Error SetIf(const Context& ctx, std::string_view partition_key, std::string_view key,
              std::optional<std::string_view> value, const Predicate& predicate) override {
    return inner_->SetIf(ctx, partition_key, key, value, predicate);
  }

 protected:
  Store& inner() const { return *inner_; }

 private:
  const std::shared_ptr<Store> inner_;
};

// The store as one that other processes write would be: it cannot tell its write sequence, so
// nothing read from it is kept (see ReadMemo).
class UnsequencedStore final : public ForwardingStore {
 public:
  using ForwardingStore::ForwardingStore;
  std::optional<uint64_t> WriteSequence() override { return std::nullopt; }
};

}  // namespace vexmor::kv
