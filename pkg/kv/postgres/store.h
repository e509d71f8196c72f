#pragma once
// The store and its iterator; declared apart from the driver so that tests can watch the
// iterator's page queries.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "pkg/kv/postgres/pool.h"
#include "pkg/kv/postgres/postgres.h"

namespace vexmor::kv::postgres {

// Exports a pool's statistics, labelled db_name, from the process's default metrics registry
// until the registration is destroyed. All stores share one collector there, registered while
// any store exports, so that stores on different tables export side by side; a second store on
// the same name fails with metrics::ErrAlreadyRegistered.
class PoolStatsRegistration {
 public:
  explicit PoolStatsRegistration(std::string db_name) : db_name_(std::move(db_name)) {}
  PoolStatsRegistration(const PoolStatsRegistration&) = delete;
  PoolStatsRegistration& operator=(const PoolStatsRegistration&) = delete;
  ~PoolStatsRegistration();

 private:
  std::string db_name_;
};
Result<std::unique_ptr<PoolStatsRegistration>> RegisterPoolStats(std::shared_ptr<Pool> pool, std::string db_name);

// Runs the set-up statements on one connection, under a session advisory lock taken for the table
// name, and releases the lock whatever happened.
Error setupKeyValueDatabase(const Context& ctx, Conn& conn, std::string_view table_name, int partitions);

class Store final : public kv::Store, public std::enable_shared_from_this<Store> {
 public:
  Store(std::shared_ptr<Pool> pool, Params params, std::unique_ptr<PoolStatsRegistration> collector);
  ~Store() override;

  void Close() override;
  Error Delete(const Context& ctx, std::string_view partition_key, std::string_view key) override;
  Error DeleteIf(const Context& ctx, std::string_view partition_key, std::string_view key,
                 const Predicate& predicate) override;
  Result<ValueWithPredicate> Get(const Context& ctx, std::string_view partition_key, std::string_view key) override;
  // The iterator reads pages ordered by key: BatchSize entries first (when below the page size),
  // then twice as many each time up to the page size. Each page is a query of its own, so writes
  // made after the scan began show up when they lie beyond the current page.
  Result<std::unique_ptr<EntriesIterator>> Scan(const Context& ctx, std::string_view partition_key,
                                                const ScanOptions& options) override;
  Error Set(const Context& ctx, std::string_view partition_key, std::string_view key,
            std::optional<std::string_view> value) override;
  Error SetIf(const Context& ctx, std::string_view partition_key, std::string_view key,
              std::optional<std::string_view> value, const Predicate& predicate) override;

  const Params& params() const { return params_; }
  Pool& pool() { return *pool_; }

 private:
  friend class EntriesIterator;
  std::shared_ptr<Pool> pool_;
  const Params params_;
  std::unique_ptr<PoolStatsRegistration> collector_;
};

class EntriesIterator final : public kv::EntriesIterator {
 public:
  EntriesIterator(Context ctx, std::shared_ptr<Store> store, std::string partition_key,
                  std::optional<std::string> start_key, int64_t limit);

  void Close() override;
  const kv::Entry* Entry() const override;
  Error Err() const override { return err_; }
  bool Next() override;
  void SeekGE(std::string_view key) override;

  // Runs the page query; its failure stays in Err().
  void runQuery(int64_t limit);

  // For tests: page queries run so far, and the limit and row count of the last one.
  int queries() const { return queries_; }
  int64_t limit() const { return limit_; }
  size_t page_size() const { return entries_.size(); }

 private:
  bool isInRange(std::string_view key) const;
  void doubleAndCapLimit();

  Context ctx_;
  std::shared_ptr<Store> store_;
  std::string partitionKey_;
  std::optional<std::string> startKey_;
  bool includeStart_ = true;
  std::vector<kv::Entry> entries_;
  int64_t currEntryIdx_ = -1;
  Error err_;
  int64_t limit_ = 0;
  int queries_ = 0;
};

}  // namespace vexmor::kv::postgres
