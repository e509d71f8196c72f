#pragma once
// The in-memory key-value driver, registered as "mem": everything lives in the process's memory
// and a restart starts empty. It is the reference for the store's semantics.
//
// One readers-writer lock per store. Reads and each single iterator step hold it shared; writes
// hold it exclusively from the lookup to the write, which makes conditional writes atomic. An
// iterator holds no lock between steps and searches afresh from its position each time: keys
// written after that position show up, keys deleted before they are reached do not.

#include <atomic>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <unordered_map>

#include "pkg/kv/driver.h"
#include "pkg/kv/store.h"

namespace vexmor::kv::mem {

inline constexpr std::string_view kDriverName = "mem";

// Keys in unsigned bytewise order (std::string compares as unsigned char).
using PartitionMap = std::map<std::string, std::string, std::less<>>;

class Driver final : public kv::Driver {
 public:
  // Every call makes a new, empty store that shares nothing with others.
  Result<std::shared_ptr<kv::Store>> Open(const Context& ctx, const kvparams::Config& config) override;
  bool MakesHTTPCalls() const override { return false; }
};

class Store final : public kv::Store, public std::enable_shared_from_this<Store> {
 public:
  // Does nothing: the data stays and the store stays usable.
  void Close() override {}
  // Counts the writes that changed something.
  std::optional<uint64_t> WriteSequence() override { return sequence_.load(std::memory_order_acquire); }
  Error Delete(const Context& ctx, std::string_view partition_key, std::string_view key) override;
  Error DeleteIf(const Context& ctx, std::string_view partition_key, std::string_view key,
                 const Predicate& predicate) override;
  Result<ValueWithPredicate> Get(const Context& ctx, std::string_view partition_key, std::string_view key) override;
  // Reads nothing and takes no lock; the partition need not exist. batch_size is ignored.
  Result<std::unique_ptr<EntriesIterator>> Scan(const Context& ctx, std::string_view partition_key,
                                                const ScanOptions& options) override;
  Error Set(const Context& ctx, std::string_view partition_key, std::string_view key,
            std::optional<std::string_view> value) override;
  Error SetIf(const Context& ctx, std::string_view partition_key, std::string_view key,
              std::optional<std::string_view> value, const Predicate& predicate) override;

 private:
  friend class EntriesIterator;

  // Both expect mu_ held. internalGet returns the stored value, or null when absent; a writer may
  // replace the value through it.
  std::string* internalGet(std::string_view partition_key, std::string_view key);
  const std::string* internalGet(std::string_view partition_key, std::string_view key) const {
    return const_cast<Store*>(this)->internalGet(partition_key, key);
  }
  void internalSet(std::string_view partition_key, std::string_view key, std::string_view value);

  mutable std::shared_mutex mu_;
  // Partition maps are created by the first write and never removed, even when empty.
  std::map<std::string, PartitionMap, std::less<>> maps_;
  // Moved by each change before its lock is released, so a reader that sees the change also sees
  // the new number.
  std::atomic<uint64_t> sequence_{0};
};

class EntriesIterator final : public kv::EntriesIterator {
 public:
  EntriesIterator(std::shared_ptr<const Store> store, std::string partition, std::string start);

  void Close() override { err_ = ErrClosedEntries; }
  // After the end, still the last entry returned.
  const kv::Entry* Entry() const override { return has_entry_ ? &entry_ : nullptr; }
  Error Err() const override { return err_; }
  bool Next() override;
  // Revives an exhausted iterator, not a closed one.
  void SeekGE(std::string_view key) override { start_ = std::string(key); }

 private:
  std::shared_ptr<const Store> store_;
  std::string partition_;
  // The lowest key the next step may return; absent once the iteration is exhausted.
  std::optional<std::string> start_;
  kv::Entry entry_;
  bool has_entry_ = false;
  Error err_;
};

// Registers the driver under "mem"; main calls it once at start-up.
void RegisterDriver(DriverRegistry& registry = DefaultDrivers());

}  // namespace vexmor::kv::mem
