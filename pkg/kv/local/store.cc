/*
 * Implements the local driver and its stores on top of an optimistic-transaction database. Opening
 * looks a path up in a process-wide map, opens the database when the path is new, and counts one
 * reference that a later Close gives back. Reads and writes turn partition and key into one stored
 * key, check their arguments, borrow the engine's handle and translate its status into an error.
 * Conditional writes read and write inside one transaction, and the commit detects writers that
 * came in between. Scans hand the iterator its own share of the database, so it can outlive the
 * store's last Close.
 */
#include "pkg/kv/local/store.h"

#include <map>
#include <mutex>

#include <rocksdb/utilities/transaction.h>

#include "pkg/kv/local/local.h"

namespace vexmor::kv::local {

namespace {

// The sharing map: path -> the store open on it. Open and Close of every local store take the
// mutex for their whole run, so a path is opened and closed by one of them at a time.
struct Sharing {
  std::mutex mu;
  // The map's own pointer keeps a store alive until its last Close, even if callers have dropped
  // theirs. Keys are the configured paths compared as text, so two spellings of one directory are
  // two entries.
  std::map<std::string, std::shared_ptr<Store>, std::less<>> stores;
};

// Allocated once and never destroyed, so a Close that runs during static destruction still finds
// the mutex and the map.
Sharing& Shared() {
  static auto* sharing = new Sharing;
  return *sharing;
}

using Clock = std::chrono::steady_clock;

// The order of the checks matters: the last line dereferences AsBytes, which needs a predicate
// that carries bytes.
std::string PredicateText(const Predicate& predicate) {
  if (predicate.IsNone()) return "<nil>";
  if (predicate.IsConditionalExists()) return std::string(String(ConditionalExists));
  return *predicate.AsBytes();
}

}  // namespace

// The first open of a path decides its logger and its recover_damaged setting; while that store
// stays open, later opens with other settings get it unchanged. For example, a second open with
// enable_logging set stays silent if the first had it off.
Result<std::shared_ptr<kv::Store>> Driver::Open(const Context& ctx, const kvparams::Config& config) {
  if (!config.local) return Fail(MissingSettings(kDriverName));
  const kvparams::Local& settings = *config.local;
  Sharing& sharing = Shared();
  std::lock_guard lock(sharing.mu);
  auto it = sharing.stores.find(settings.path);
  if (it == sharing.stores.end()) {
    logging::Logger logger = settings.enable_logging
                                 ? logging::FromContext(ctx).WithField("store", std::string(kDriverName))
                                 : logging::DummyLogger();
    auto database = OpenDatabase(settings.path, logger, settings.recover_damaged);
    // Returning before the emplace leaves no entry behind, so the next Open of this path tries
    // again from the start.
    if (!database) return Fail(database.error());
    auto store =
        std::make_shared<Store>(*std::move(database), std::move(logger), settings.enable_logging, settings.path);
    it = sharing.stores.emplace(settings.path, std::move(store)).first;
  }
  // Counted for a new store and a found one alike, still under the mutex, so a Close on another
  // thread cannot release the store between lookup and count.
  ++it->second->ref_count_;
  return it->second;
}

// The driver object holds no state of its own: stores are shared through the process-wide map,
// whichever Driver instance opens them.
void RegisterDriver(DriverRegistry& registry) { registry.Register(kDriverName, std::make_shared<Driver>()); }

// Takes no reference by itself; Driver::Open counts it. The path is kept so that Close can find
// the store's map entry.
Store::Store(std::shared_ptr<Database> database, logging::Logger logger, bool log_enabled, std::string path)
    : database_(std::move(database)), logger_(std::move(logger)), log_enabled_(log_enabled), path_(std::move(path)) {}

void Store::Close() {
  Sharing& sharing = Shared();
  std::lock_guard lock(sharing.mu);
  if (ref_count_ == 0) return;  // closed more often than opened: nothing left to release
  if (--ref_count_ > 0) return;
  // Open iterators hold the database too; it closes when the last of them is closed.
  database_.reset();
  // The identity check keeps a store from removing an entry that belongs to another store on the
  // same path. The erase drops the map's pointer, which may be the last one, so no member may be
  // touched after it.
  if (auto it = sharing.stores.find(path_); it != sharing.stores.end() && it->second.get() == this) {
    sharing.stores.erase(it);
  }
}

Error Store::WriteHealth() {
  if (!database_) return errors::New("local store is closed");
  return database_->Health();
}

std::optional<uint64_t> Store::WriteSequence() {
  if (!database_) return std::nullopt;
  return database_->db->GetLatestSequenceNumber();
}

// The pointer is borrowed from database_ and must not be kept beyond the operation. Operations
// call this after checking their arguments, so a bad argument on a closed store is reported as the
// bad argument.
Result<rocksdb::OptimisticTransactionDB*> Store::DB() const {
  if (!database_) return Fail(errors::Errorf("local store {} is closed", path_));
  return database_->db.get();
}

// The result refers either to logger_ or to bound, so the caller must keep bound alive as long as
// it logs. With logging off, no fields are built.
const logging::Logger& Store::OpLogger(const Context& ctx, std::string_view op, std::string_view stored_key,
                                       logging::Logger& bound) const {
  if (!log_enabled_) return logger_;
  bound = logger_.WithFields({{"key", stored_key}, {"op", op}}).WithContext(ctx);
  return bound;
}

// Reports the first problem in the order partition, key, value. A null value pointer means the
// operation takes no value, while a pointer to an empty optional means the caller gave none. A
// value of "" is present and passes.
Error Store::CheckArgs(const logging::Logger& log, std::string_view partition_key, std::string_view key,
                       const std::optional<std::string_view>* value) const {
  if (partition_key.empty()) {
    log.WithError(ErrMissingPartitionKey).Warn("got empty partition key");
    return ErrMissingPartitionKey;
  }
  if (key.empty()) {
    log.WithError(ErrMissingKey).Warn("got empty key");
    return ErrMissingKey;
  }
  if (value != nullptr && !value->has_value()) {
    log.WithError(ErrMissingValue).Warn("got nil value");
    return ErrMissingValue;
  }
  return {};
}

// Dereferences database_ without a check, so callers must have got a handle from DB() first.
Error Store::Commit(const logging::Logger& log, rocksdb::Transaction& txn) const {
  const rocksdb::Status status = database_->Write([&] { return txn.Commit(); });
  if (status.ok()) return {};
  // Busy: another writer committed a change to a key this transaction read. TryAgain: the engine
  // can no longer tell whether one did. Either way nothing was written and the condition the
  // caller checked may no longer hold.
  if (status.IsBusy() || status.IsTryAgain()) {
    log.WithError(OperationError(status)).Trace("transaction conflict");
    return ErrPredicateFailed;
  }
  return OperationError(status);
}

// The predicate returned is the value's own bytes. After reading "5", a SetIf with that predicate
// succeeds while "5" is stored, even if another value was there in between.
Result<ValueWithPredicate> Store::Get(const Context& ctx, std::string_view partition_key, std::string_view key) {
  const std::string stored_key = StoredKey(partition_key, key);
  logging::Logger bound;
  const logging::Logger& log = OpLogger(ctx, "get", stored_key, bound);
  const auto start = Tracing(log) ? Clock::now() : Clock::time_point();
  log.Trace("performing operation");
  if (Error err = CheckArgs(log, partition_key, key, nullptr)) return Fail(err);
  auto db = DB();
  if (!db) return Fail(db.error());
  rocksdb::PinnableSlice value;
  const rocksdb::Status status = (*db)->Get(rocksdb::ReadOptions(), (*db)->DefaultColumnFamily(), stored_key, &value);
  // A missing key is an ordinary result and is only traced; other engine failures are logged as
  // errors.
  if (status.IsNotFound()) {
    if (Tracing(log)) log.WithField("took", Clock::now() - start).WithError(ErrKeyNotFound).Trace("operation complete");
    return Fail(ErrKeyNotFound);
  }
  if (!status.ok()) {
    Error err = OperationError(status);
    log.WithError(err).Error("error getting key");
    return Fail(err);
  }
  std::string copy = value.ToString();
  if (Tracing(log)) {
    log.WithFields({{"took", Clock::now() - start}, {"size", copy.size()}}).Trace("operation complete");
  }
  // The predicate must be built before the next line moves the string away.
  auto predicate = Predicate::Bytes(copy);
  return ValueWithPredicate{std::move(copy), std::move(predicate)};
}

// Writes without a condition, so the last writer wins. It still counts as a change for a SetIf or
// DeleteIf that has read the key but not yet committed, and makes that one fail.
Error Store::Set(const Context& ctx, std::string_view partition_key, std::string_view key,
                 std::optional<std::string_view> value) {
  const std::string stored_key = StoredKey(partition_key, key);
  logging::Logger bound;
  const logging::Logger& log = OpLogger(ctx, "set", stored_key, bound);
  const auto start = Clock::now();
  log.Trace("performing operation");
  if (Error err = CheckArgs(log, partition_key, key, &value)) return err;
  auto db = DB();
  if (!db) return db.error();
  // Dereferencing value is valid here because CheckArgs has rejected an empty optional.
  const rocksdb::Status status =
      database_->Write([&] { return (*db)->Put(rocksdb::WriteOptions(), stored_key, *value); });
  if (!status.ok()) {
    Error err = OperationError(status);
    log.WithError(err).Error("error setting value");
    return err;
  }
  if (Tracing(log)) log.WithField("took", Clock::now() - start).Trace("done setting value");
  return {};
}

// Writes only if the stored state matches the predicate: none needs the key absent, the exists
// condition needs it present, and bytes need an equal value. With "5" stored and predicate "5",
// writing "6" succeeds unless another writer changes the key before the commit; then the caller
// gets ErrPredicateFailed and can read again and retry.
Error Store::SetIf(const Context& ctx, std::string_view partition_key, std::string_view key,
                   std::optional<std::string_view> value, const Predicate& predicate) {
  const std::string stored_key = StoredKey(partition_key, key);
  logging::Logger bound;
  const logging::Logger& log = OpLogger(ctx, "set_if", stored_key, bound);
  const auto start = Clock::now();
  log.Trace("performing operation");
  if (Error err = CheckArgs(log, partition_key, key, &value)) return err;
  auto db = DB();
  if (!db) return db.error();
  // Each early return below destroys the transaction uncommitted, which discards it without
  // writing.
  std::unique_ptr<rocksdb::Transaction> txn((*db)->BeginTransaction(rocksdb::WriteOptions()));
  std::string stored;
  // Takes no lock but records the key for the conflict check at commit, also when it is absent.
  // Two writers that both find the key missing therefore cannot both create it.
  const rocksdb::Status read = txn->GetForUpdate(rocksdb::ReadOptions(), stored_key, &stored);
  if (!read.ok() && !read.IsNotFound()) {
    Error err = OperationError(read);
    log.WithError(err).Error("could not get key for predicate");
    return err;
  }
  // Other read failures have returned above, so a status that is not ok means the key is absent.
  const bool present = read.ok();
  if (predicate.IsNone()) {
    if (present) {
      log.WithField("predicate", PredicateText(predicate)).Trace("predicate condition failed (key not found)");
      return ErrPredicateFailed;
    }
  } else if (!present) {
    log.WithField("predicate", PredicateText(predicate)).Trace("predicate condition failed");
    return ErrPredicateFailed;
  } else if (const std::string* bytes = predicate.AsBytes(); bytes != nullptr && *bytes != stored) {
    log.WithFields({{"predicate", *bytes}, {"value", stored}}).Trace("predicate condition failed");
    return ErrPredicateFailed;
  }
  // The new value stays buffered in the transaction until Commit applies it, so other readers do
  // not see it yet.
  rocksdb::Status status = txn->Put(stored_key, *value);
  Error err = status.ok() ? Commit(log, *txn) : OperationError(status);
  if (Tracing(log)) log.WithField("took", Clock::now() - start).WithError(err).Trace("operation complete");
  return err;
}

// Unlike Delete, a missing key is a failed predicate here, not a success. The transaction and
// conflict handling work as in SetIf.
Error Store::DeleteIf(const Context& ctx, std::string_view partition_key, std::string_view key,
                      const Predicate& predicate) {
  const std::string stored_key = StoredKey(partition_key, key);
  logging::Logger bound;
  const logging::Logger& log = OpLogger(ctx, "delete_if", stored_key, bound);
  const auto start = Clock::now();
  log.Trace("performing operation");
  if (Error err = CheckArgs(log, partition_key, key, nullptr)) return err;
  // This predicate asks for an absent key, which leaves nothing to delete, so it fails without
  // reading the database.
  if (predicate.IsNone()) return ErrPredicateFailed;
  auto db = DB();
  if (!db) return db.error();
  std::unique_ptr<rocksdb::Transaction> txn((*db)->BeginTransaction(rocksdb::WriteOptions()));
  std::string stored;
  const rocksdb::Status read = txn->GetForUpdate(rocksdb::ReadOptions(), stored_key, &stored);
  if (read.IsNotFound()) {
    log.WithField("predicate", PredicateText(predicate)).Trace("predicate condition failed (key not found)");
    return ErrPredicateFailed;
  }
  if (!read.ok()) {
    Error err = OperationError(read);
    log.WithError(err).Error("could not get key for predicate");
    return err;
  }
  // The exists condition carries no bytes, so having found the key is enough for it.
  if (const std::string* bytes = predicate.AsBytes(); bytes != nullptr && *bytes != stored) {
    log.WithFields({{"predicate", *bytes}, {"value", stored}}).Trace("predicate condition failed");
    return ErrPredicateFailed;
  }
  rocksdb::Status status = txn->Delete(stored_key);
  Error err = status.ok() ? Commit(log, *txn) : OperationError(status);
  if (Tracing(log)) log.WithField("took", Clock::now() - start).WithError(err).Trace("operation complete");
  return err;
}

// Deleting a key that is not there succeeds, because the engine records the deletion without
// looking the key up.
Error Store::Delete(const Context& ctx, std::string_view partition_key, std::string_view key) {
  const std::string stored_key = StoredKey(partition_key, key);
  logging::Logger bound;
  const logging::Logger& log = OpLogger(ctx, "delete", stored_key, bound);
  const auto start = Clock::now();
  log.Trace("performing operation");
  if (Error err = CheckArgs(log, partition_key, key, nullptr)) return err;
  auto db = DB();
  if (!db) return db.error();
  const rocksdb::Status status = database_->Write([&] { return (*db)->Delete(rocksdb::WriteOptions(), stored_key); });
  if (!status.ok()) {
    Error err = OperationError(status);
    if (Tracing(log)) log.WithField("took", Clock::now() - start).WithError(err).Trace("operation failed");
    return err;
  }
  if (Tracing(log)) log.WithField("took", Clock::now() - start).Trace("operation complete");
  return {};
}

// Only sets the iterator up: the first Next or SeekGE positions it, and read errors surface
// through the iterator.
Result<std::unique_ptr<kv::EntriesIterator>> Store::Scan(const Context& ctx, std::string_view partition_key,
                                                         const ScanOptions& options) {
  logging::Logger log = logger_;
  if (log_enabled_) {
    log = logger_.WithFields({{"partition_key", partition_key}, {"start_key", options.key_start}, {"op", "scan"}})
              .WithContext(ctx);
  }
  log.Trace("performing operation");
  if (partition_key.empty()) {
    log.WithError(ErrMissingPartitionKey).Warn("got empty partition key");
    return Fail(ErrMissingPartitionKey);
  }
  auto db = DB();
  if (!db) return Fail(db.error());
  std::string prefix = PartitionPrefix(partition_key);
  // Every stored key of the partition sorts below the prefix with its "/" raised to "0".
  auto upper_bound = std::make_unique<ScanBound>();
  upper_bound->key = prefix;
  // For partition "org-1" the prefix "org-1/" gives the bound "org-10": "org-1/zzz" sorts below
  // it, while "org-10/a" of partition "org-10" sorts above.
  upper_bound->key.back() = '/' + 1;
  // The slice points into the key's buffer, so it is set after the last change to the key. The
  // engine keeps a pointer to the slice, so the bound lives on the heap, where its address
  // survives the handover to the iterator.
  upper_bound->slice = upper_bound->key;
  rocksdb::ReadOptions read_options;
  read_options.iterate_upper_bound = &upper_bound->slice;
  // An engine iterator reads the implicit snapshot taken when it is created, so the scan never
  // sees writes made after this call.
  std::unique_ptr<rocksdb::Iterator> iter((*db)->NewIterator(read_options));
  // The start is inclusive and need not exist: "p" with key_start "b" seeks "p/b" or the next key
  // after it. An empty key_start begins at the partition's first key.
  std::string start = prefix + options.key_start;
  return std::make_unique<EntriesIterator>(database_, std::move(iter), std::move(upper_bound),
                                           std::string(partition_key), std::move(prefix), std::move(start),
                                           std::move(log), log_enabled_);
}

}  // namespace vexmor::kv::local
