/*
 * Stores byte strings in one ordered map per partition and applies conditional writes to them
 * under the store's lock. Each operation checks its arguments before it locks, then finds the key
 * through internalGet; writes go through internalSet or change the found entry directly. Every
 * path that changes data also moves the sequence while the lock is still held. Iterators own a
 * reference to the store and go back to its maps for each step, carrying just the next start key
 * in between.
 */
#include "pkg/kv/mem/mem.h"

#include <mutex>

namespace vexmor::kv::mem {

namespace {

// The partition is checked first, so a call with both names empty gets ErrMissingPartitionKey.
Error CheckKeys(std::string_view partition_key, std::string_view key) {
  if (partition_key.empty()) return ErrMissingPartitionKey;
  if (key.empty()) return ErrMissingKey;
  return {};
}

// Only an absent value is refused; an empty string counts as a value and is stored.
Error CheckWrite(std::string_view partition_key, std::string_view key, const std::optional<std::string_view>& value) {
  if (Error err = CheckKeys(partition_key, key)) return err;
  if (!value) return ErrMissingValue;
  return {};
}

// "<predicate failed>: partition=p, key=k", still matching ErrPredicateFailed.
Error PredicateFailedAt(std::string_view prefix, std::string_view partition_key, std::string_view key) {
  return errors::WithCauses(
      fmt::format("{}{}: partition={}, key={}", prefix, ErrPredicateFailed.Message(), partition_key, key),
      {ErrPredicateFailed});
}

// Whether a present (or absent, when stored is null) key satisfies a byte-string or
// ConditionalExists predicate.
bool Holds(const Predicate& predicate, const std::string* stored) {
  // An absent key fails both kinds of predicate, and the comparison below may then dereference
  // stored.
  if (stored == nullptr) return false;
  if (predicate.IsConditionalExists()) return true;
  // A predicate that carries no byte string yields null and does not hold.
  const std::string* bytes = predicate.AsBytes();
  return bytes != nullptr && *bytes == *stored;
}

}  // namespace

Result<std::shared_ptr<kv::Store>> Driver::Open(const Context&, const kvparams::Config&) {
  // The store must be owned by a shared_ptr, because Scan calls shared_from_this.
  return std::make_shared<Store>();
}

// Looks up without creating the partition. The pointer leads into the map itself, so it may be
// used only while the caller's lock is held and the key is not erased.
std::string* Store::internalGet(std::string_view partition_key, std::string_view key) {
  auto part = maps_.find(partition_key);
  if (part == maps_.end()) return nullptr;
  auto it = part->second.find(key);
  return it == part->second.end() ? nullptr : &it->second;
}

// Copies the names into strings only when a partition or key is new. Overwriting a key with the
// value it already has still moves the sequence.
void Store::internalSet(std::string_view partition_key, std::string_view key, std::string_view value) {
  auto part = maps_.find(partition_key);
  if (part == maps_.end()) part = maps_.emplace(std::string(partition_key), PartitionMap{}).first;
  auto it = part->second.find(key);
  if (it == part->second.end()) {
    part->second.emplace(std::string(key), std::string(value));
  } else {
    it->second.assign(value);
  }
  sequence_.fetch_add(1, std::memory_order_release);
}

Result<ValueWithPredicate> Store::Get(const Context&, std::string_view partition_key, std::string_view key) {
  if (Error err = CheckKeys(partition_key, key)) return Fail(err);
  std::shared_lock lock(mu_);
  const std::string* value = internalGet(partition_key, key);
  if (value == nullptr) return Fail(errors::Wrapf(ErrKeyNotFound, "partition={}, key={}", partition_key, key));
  // Value and predicate are both copied before the lock goes. The predicate compares content, not
  // versions: if "v" is replaced by "w" and then by "v" again, a SetIf with it still succeeds.
  return ValueWithPredicate{*value, Predicate::Bytes(*value)};
}

Error Store::Set(const Context&, std::string_view partition_key, std::string_view key,
                 std::optional<std::string_view> value) {
  if (Error err = CheckWrite(partition_key, key, value)) return err;
  std::unique_lock lock(mu_);
  internalSet(partition_key, key, *value);
  return {};
}

Error Store::SetIf(const Context&, std::string_view partition_key, std::string_view key,
                   std::optional<std::string_view> value, const Predicate& predicate) {
  if (Error err = CheckWrite(partition_key, key, value)) return err;
  std::unique_lock lock(mu_);
  std::string* stored = internalGet(partition_key, key);
  // No predicate means "create only": the key must be absent.
  if (predicate.IsNone()) {
    if (stored != nullptr) return errors::Wrapf(ErrPredicateFailed, "key={}", key);
  } else if (predicate.IsConditionalExists()) {
    if (stored == nullptr) return errors::Wrapf(ErrPredicateFailed, "key={}", key);
  } else if (!Holds(predicate, stored)) {
    return PredicateFailedAt("", partition_key, key);
  }
  // The pointer is still good because the exclusive lock was never released. Writing through it
  // saves a second lookup but bypasses internalSet, so the sequence is moved here; the other
  // branch leaves that to internalSet.
  if (stored != nullptr) {
    stored->assign(*value);
    sequence_.fetch_add(1, std::memory_order_release);
  } else {
    internalSet(partition_key, key, *value);
  }
  return {};
}

Error Store::DeleteIf(const Context&, std::string_view partition_key, std::string_view key,
                      const Predicate& predicate) {
  if (Error err = CheckKeys(partition_key, key)) return err;
  std::unique_lock lock(mu_);
  // Unlike in SetIf, a missing predicate is refused here whether or not the key exists.
  if (predicate.IsNone()) return PredicateFailedAt("nil predicate: ", partition_key, key);
  if (!Holds(predicate, internalGet(partition_key, key))) return PredicateFailedAt("", partition_key, key);
  // Holds is true only for a stored key, so the partition is sure to be found.
  maps_.find(partition_key)->second.erase(std::string(key));
  sequence_.fetch_add(1, std::memory_order_release);
  return {};
}

Error Store::Delete(const Context&, std::string_view partition_key, std::string_view key) {
  if (Error err = CheckKeys(partition_key, key)) return err;
  std::unique_lock lock(mu_);
  // Deleting an absent key succeeds and leaves the sequence alone.
  if (auto part = maps_.find(partition_key); part != maps_.end()) {
    if (auto it = part->second.find(key); it != part->second.end()) {
      part->second.erase(it);
      sequence_.fetch_add(1, std::memory_order_release);
    }
  }
  return {};
}

Result<std::unique_ptr<kv::EntriesIterator>> Store::Scan(const Context&, std::string_view partition_key,
                                                         const ScanOptions& options) {
  if (partition_key.empty()) return Fail(ErrMissingPartitionKey);
  // The iterator shares ownership of the store, so it can still step after the caller has dropped
  // its own handle.
  return std::make_unique<EntriesIterator>(shared_from_this(), std::string(partition_key), options.key_start);
}

EntriesIterator::EntriesIterator(std::shared_ptr<const Store> store, std::string partition, std::string start)
    : store_(std::move(store)), partition_(std::move(partition)), start_(std::move(start)) {}

// Takes one entry per lock. Once it finds nothing, start_ is cleared and later calls return false
// without looking, even if matching keys have been written since; SeekGE sets it again. A
// partition that does not exist yet ends the iteration the same way.
bool EntriesIterator::Next() {
  if (err_ || !start_) return false;
  std::shared_lock lock(store_->mu_);
  auto part = store_->maps_.find(partition_);
  if (part == store_->maps_.end()) {
    start_.reset();
    return false;
  }
  auto it = part->second.lower_bound(*start_);
  if (it == part->second.end()) {
    start_.reset();
    return false;
  }
  // The entry is copied out, so it stays readable after the lock is released and other threads
  // change the map.
  entry_.partition_key.assign(partition_);
  entry_.key.assign(it->first);
  entry_.value.assign(it->second);
  has_entry_ = true;
  // The smallest key after this one: the next step resumes there even if this key is deleted.
  start_ = it->first;
  // After "a" the next start is "a" plus a zero byte: "a" is not returned twice, while "aa" and
  // "b" still lie ahead.
  start_->push_back('\0');
  return true;
}

void RegisterDriver(DriverRegistry& registry) { registry.Register(kDriverName, std::make_shared<Driver>()); }

}  // namespace vexmor::kv::mem
