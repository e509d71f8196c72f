#pragma once
// The local store and its iterator. Internal to the package (it includes the engine's headers).

#include <chrono>
#include <memory>
#include <string>

#include <rocksdb/iterator.h>
#include <rocksdb/options.h>

#include "pkg/kv/local/engine.h"
#include "pkg/kv/store.h"
#include "pkg/logging/logging.h"

namespace vexmor::kv::local {

class Store final : public kv::Store {
 public:
  Store(std::shared_ptr<Database> database, logging::Logger logger, bool log_enabled, std::string path);

  // Releases one reference; the last one closes the database (its error is dropped) and forgets
  // the path, so that the next Open of it opens the database anew.
  void Close() override;
  Error WriteHealth() override;
  // The engine's last sequence number, which it moves only once a write is readable. Every writer
  // of the database is in this process: the engine locks its directory against other processes.
  std::optional<uint64_t> WriteSequence() override;
  Error Delete(const Context& ctx, std::string_view partition_key, std::string_view key) override;
  Error DeleteIf(const Context& ctx, std::string_view partition_key, std::string_view key,
                 const Predicate& predicate) override;
  // ErrKeyNotFound is returned bare.
  Result<ValueWithPredicate> Get(const Context& ctx, std::string_view partition_key, std::string_view key) override;
  // The iterator reads the database as it was when Scan was called; it keeps the database open
  // until it is closed, even past the Close of the last store.
  Result<std::unique_ptr<EntriesIterator>> Scan(const Context& ctx, std::string_view partition_key,
                                                const ScanOptions& options) override;
  Error Set(const Context& ctx, std::string_view partition_key, std::string_view key,
            std::optional<std::string_view> value) override;
  // Read, check and write in one optimistic transaction; a commit that collides with another
  // writer of the key fails with ErrPredicateFailed, bare, like every lost condition.
  Error SetIf(const Context& ctx, std::string_view partition_key, std::string_view key,
              std::optional<std::string_view> value, const Predicate& predicate) override;

 private:
  friend class Driver;

  // The store's logger with "key" and "op", bound to ctx and kept in `bound`; the disabled logger
  // itself when logging is off, which then costs no copy: a copy of the one logger that every
  // thread shares is a contended reference count on every read.
  const logging::Logger& OpLogger(const Context& ctx, std::string_view op, std::string_view stored_key,
                                  logging::Logger& bound) const;
  // Whether trace lines of `log` are written (a disabled logger answers every level).
  bool Tracing(const logging::Logger& log) const { return log_enabled_ && log.IsTracing(); }
  // The argument checks, each logged at warning level before it is returned.
  Error CheckArgs(const logging::Logger& log, std::string_view partition_key, std::string_view key,
                  const std::optional<std::string_view>* value) const;
  // The database, or an error when the store was closed for good.
  Result<rocksdb::OptimisticTransactionDB*> DB() const;
  // Commits a conditional write, turning a conflict into ErrPredicateFailed.
  Error Commit(const logging::Logger& log, rocksdb::Transaction& txn) const;

  std::shared_ptr<Database> database_;  // null once the last reference is closed
  const logging::Logger logger_;
  const bool log_enabled_;
  const std::string path_;  // the key of the sharing map
  int ref_count_ = 0;       // Open calls not yet matched by Close; guarded by the sharing mutex
};

// The exclusive end of a partition's stored keys. The engine keeps a pointer to the slice, so both
// live at a fixed address for as long as the iterator.
struct ScanBound {
  std::string key;
  rocksdb::Slice slice;
};

class EntriesIterator final : public kv::EntriesIterator {
 public:
  EntriesIterator(std::shared_ptr<Database> database, std::unique_ptr<rocksdb::Iterator> iter,
                  std::unique_ptr<ScanBound> upper_bound, std::string partition_key, std::string prefix,
                  std::string start, logging::Logger logger, bool log_enabled);
  ~EntriesIterator() override { Close(); }

  // Releases the engine's iterator and with it the database view.
  void Close() override;
  // After the end, still the last entry returned.
  const kv::Entry* Entry() const override { return has_entry_ ? &entry_ : nullptr; }
  Error Err() const override { return err_; }
  bool Next() override;
  void SeekGE(std::string_view key) override;

 private:
  // Declared before the engine's iterator, which is destroyed first and reads both.
  std::shared_ptr<Database> database_;
  std::unique_ptr<ScanBound> upper_bound_;
  std::unique_ptr<rocksdb::Iterator> iter_;  // null once closed
  std::string prefix_;                       // stored-key prefix of the partition: its key, "/"
  std::string start_;                        // stored key to seek to when unplaced
  // Where the engine's iterator stands, so that a step asks it no more than it must.
  enum class Position {
    kUnplaced,  // not yet sought to start_
    kPlaced,    // sought to start_ by SeekGE: on the next entry to return, if any
    kOnEntry,   // on the entry last returned
    kEnded,     // past the partition's last entry; the engine may not step past it
  };
  Position position_ = Position::kUnplaced;
  kv::Entry entry_;  // its partition key is set once: every entry is of the same partition
  bool has_entry_ = false;
  Error err_;
  logging::Logger logger_;
  bool log_enabled_;
};

}  // namespace vexmor::kv::local
