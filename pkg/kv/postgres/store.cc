/*
 * Keeps key-value entries in a hash-partitioned PostgreSQL table and reads them back singly or in
 * ordered pages. Opening a store builds a connection pool, creates the table, its partitions and a
 * view under an advisory lock, optionally exports pool statistics, then hands the pool to the
 * store. Conditional writes put their condition into the SQL itself and judge success by the
 * number of rows changed. A scan yields an iterator that shares ownership of the store, holds one
 * page in memory and uses the last key of that page to query the next.
 */
#include "pkg/kv/postgres/store.h"

#include <algorithm>
#include <charconv>

#include <libpq-fe.h>

namespace vexmor::kv::postgres {

namespace {

// "<sentinel>: <cause text>": the identity of the sentinel, the words of the cause.
Error Sentinel(const Error& sentinel, const Error& cause) {
  return errors::WithCauses(fmt::format("{}: {}", sentinel.Message(), errors::Text(cause)), {sentinel});
}

// Runs before any SQL is built. With both keys empty, the partition key's error is the one
// reported.
Error CheckKeys(std::string_view partition_key, std::string_view key) {
  if (partition_key.empty()) return ErrMissingPartitionKey;
  if (key.empty()) return ErrMissingKey;
  return {};
}

// The rows a command changed, from the number that ends its tag ("UPDATE 1", "INSERT 0 1").
int64_t RowsAffected(const ResultPtr& result) {
  const std::string_view tuples = PQcmdTuples(result.get());
  int64_t n = 0;
  // When the tag carries no count the text is empty, from_chars leaves n untouched, and the result
  // is 0.
  std::from_chars(tuples.data(), tuples.data() + tuples.size(), n);
  return n;
}

std::string Field(const ResultPtr& result, int row, int column) {
  // Passing the length keeps bytes that follow an embedded zero, and the copy outlives the result
  // that owns the buffer.
  return std::string(PQgetvalue(result.get(), row, column),
                     static_cast<size_t>(PQgetlength(result.get(), row, column)));
}

// Conditional writes succeed only when they changed exactly the one row.
Error ConditionalOutcome(Result<ResultPtr> result, std::string_view operation) {
  if (!result) return errors::Wrap(result.error(), operation);
  // The primary key limits a match to one row, so the other possible count is 0: the key was
  // absent, already present for an insert, or held a different value.
  if (RowsAffected(*result) != 1) return ErrPredicateFailed;
  return {};
}

}  // namespace

Error setupKeyValueDatabase(const Context& ctx, Conn& conn, std::string_view table_name, int partitions) {
  // The id derives from the table name, so processes opening the same table wait for each other.
  // IF NOT EXISTS alone does not stop two concurrent creations from colliding.
  const std::string lock_id = *generateAdvisoryLockID(fmt::format("vexmor:{}", table_name));
  if (auto locked = conn.Exec(ctx, "SELECT pg_advisory_lock($1)", {{lock_id, false}}); !locked) {
    return errors::Wrap(locked.error(), "try lock failed");
  }
  const std::string table = SanitizeIdentifier(table_name);
  std::vector<std::string> statements;
  // The parent table must exist before its partitions and the view. PostgreSQL requires the
  // primary key of a partitioned table to contain the partitioning column, which partition_key
  // satisfies.
  statements.push_back("CREATE TABLE IF NOT EXISTS " + table +
                       " (\n\t\tpartition_key BYTEA NOT NULL,\n\t\tkey BYTEA NOT NULL,\n\t\tvalue BYTEA NOT NULL,\n\t\t"
                       "PRIMARY KEY (partition_key, key))\n\tPARTITION BY HASH (partition_key)");
  const auto names = getTablePartitions(table_name, partitions);
  // Remainders 0 to partitions - 1 together cover every hash value. With 4 partitions, a key whose
  // hash leaves remainder 2 goes to the third name.
  for (int i = 0; i < partitions; ++i) {
    statements.push_back(
        fmt::format("CREATE TABLE IF NOT EXISTS{} PARTITION OF {} FOR VALUES WITH (MODULUS {},REMAINDER {})",
                    SanitizeIdentifier(names[static_cast<size_t>(i)]), table, partitions, i));
  }
  statements.push_back("CREATE OR REPLACE VIEW " + SanitizeIdentifier(fmt::format("{}_v", table_name)) +
                       " AS SELECT ENCODE(partition_key, 'escape') AS partition_key, ENCODE(key, 'escape') AS key, "
                       "value FROM " +
                       table);
  Error failure;
  // Stops at the first failure but does not return, because the unlock below still has to run.
  for (const auto& sql : statements) {
    if (auto r = conn.Exec(ctx, sql, {}); !r) {
      failure = r.error();
      break;
    }
  }
  // A session lock belongs to the connection that took it and outlives the statements, so it must
  // be released on this same connection before that goes back to the pool.
  auto unlocked = conn.Exec(ctx, "SELECT pg_advisory_unlock($1)", {{lock_id, false}});
  // A set-up error takes precedence over an unlock error.
  if (failure) return failure;
  return unlocked ? Error{} : unlocked.error();
}

Result<std::shared_ptr<kv::Store>> Driver::Open(const Context& ctx, const kvparams::Config& config) {
  if (!config.postgres) return Fail(MissingSettings(kDriverName));
  const kvparams::Postgres& settings = *config.postgres;
  auto conn_config = ParseConnectionString(settings.connection_string);
  if (!conn_config) return Fail(conn_config.error());
  PoolConfig pool_config{.conninfo = conn_config->conninfo, .options = conn_config->options};
  if (settings.max_open_connections > 0)
    pool_config.max_conns = settings.max_open_connections;
  else
    pool_config.max_conns = DefaultMaxConns();
  if (settings.max_idle_connections > 0) pool_config.min_conns = settings.max_idle_connections;
  if (settings.connection_max_lifetime.count() > 0) pool_config.max_lifetime = settings.connection_max_lifetime;
  auto pool = Pool::New(std::move(pool_config));

  // Once the pool exists, error returns go through this helper so that the pool is closed before
  // Open gives up.
  auto fail = [&](Error err) {
    pool->Close();
    return Fail(std::move(err));
  };
  auto conn = pool->Acquire(ctx);
  if (!conn) return fail(Sentinel(ErrConnectFailed, conn.error()));
  if (Error err = conn->Ping(ctx)) return fail(Sentinel(ErrConnectFailed, err));

  Params params = parseStoreConfig(conn_config->runtime_params, settings);
  if (Error err = setupKeyValueDatabase(ctx, *conn, params.TableName, params.PartitionsAmount)) {
    conn->Release();
    return fail(Sentinel(ErrSetupFailed, err));
  }
  std::unique_ptr<PoolStatsRegistration> collector;
  // Registration comes after set-up, so a failed set-up leaves nothing registered. A name that is
  // already exported makes the whole Open fail.
  if (params.Metrics) {
    auto registered = RegisterPoolStats(pool, params.TableName);
    if (!registered) {
      conn->Release();
      return fail(registered.error());
    }
    collector = *std::move(registered);
  }
  conn->Release();
  pool->Fill(ctx);
  return std::make_shared<Store>(std::move(pool), std::move(params), std::move(collector));
}

Store::Store(std::shared_ptr<Pool> pool, Params params, std::unique_ptr<PoolStatsRegistration> collector)
    : pool_(std::move(pool)), params_(std::move(params)), collector_(std::move(collector)) {}

Store::~Store() { Close(); }

// Also runs from the destructor, so after an explicit Close both steps are repeated and must
// tolerate that. Statistics stop being exported before the pool they describe is closed.
void Store::Close() {
  collector_.reset();
  pool_->Close();
}

Result<ValueWithPredicate> Store::Get(const Context& ctx, std::string_view partition_key, std::string_view key) {
  if (Error err = CheckKeys(partition_key, key)) return Fail(err);
  // Here $1 is the key and $2 the partition key, the reverse of the other statements, and the
  // argument list follows that order.
  auto r =
      pool_->Exec(ctx, "SELECT value FROM " + params_.SanitizedTableName + " WHERE key = $1 AND partition_key = $2",
                  {{key}, {partition_key}});
  if (!r) return Fail(errors::Wrap(r.error(), "postgres get"));
  if (PQntuples(r->get()) == 0) return Fail(ErrKeyNotFound);
  std::string value = Field(*r, 0, 0);
  // The predicate is the value read. Passed to SetIf or DeleteIf, it holds as long as the stored
  // bytes are equal, even if the row was rewritten in between.
  return ValueWithPredicate{.value = value, .predicate = Predicate::Bytes(value)};
}

Error Store::Set(const Context& ctx, std::string_view partition_key, std::string_view key,
                 std::optional<std::string_view> value) {
  if (Error err = CheckKeys(partition_key, key)) return err;
  // Only an absent value is refused; an empty one is stored as it is.
  if (!value) return ErrMissingValue;
  auto r =
      pool_->Exec(ctx,
                  "INSERT INTO " + params_.SanitizedTableName +
                      "(partition_key,key,value) VALUES($1,$2,$3)\n\t\t\tON CONFLICT (partition_key,key) DO UPDATE "
                      "SET value = $3",
                  {{partition_key}, {key}, {*value}});
  return r ? Error{} : errors::Wrap(r.error(), "postgres set");
}

Error Store::SetIf(const Context& ctx, std::string_view partition_key, std::string_view key,
                   std::optional<std::string_view> value, const Predicate& predicate) {
  if (Error err = CheckKeys(partition_key, key)) return err;
  if (!value) return ErrMissingValue;
  const std::string& t = params_.SanitizedTableName;
  // No predicate means the key must not exist yet. If it does, DO NOTHING changes 0 rows, which
  // becomes ErrPredicateFailed instead of a database error.
  if (predicate.IsNone()) {
    return ConditionalOutcome(
        pool_->Exec(ctx, "INSERT INTO " + t + "(partition_key,key,value) VALUES($1,$2,$3) ON CONFLICT DO NOTHING",
                    {{partition_key}, {key}, {*value}}),
        "postgres setIf");
  }
  if (predicate.IsConditionalExists()) {
    return ConditionalOutcome(pool_->Exec(ctx, "UPDATE " + t + " SET value=$3 WHERE key=$2 AND partition_key=$1",
                                          {{partition_key}, {key}, {*value}}),
                              "postgres setIf");
  }
  // Comparing and writing in one statement leaves no gap for another writer. If two callers both
  // expect "a", the first to write "b" changes one row; the second then finds no "a", changes 0
  // rows and gets ErrPredicateFailed. AsBytes is dereferenced only here, after the other two kinds
  // are ruled out.
  return ConditionalOutcome(
      pool_->Exec(ctx, "UPDATE " + t + " SET value=$3 WHERE key=$2 AND partition_key=$1 AND value=$4",
                  {{partition_key}, {key}, {*value}, {*predicate.AsBytes()}}),
      "postgres setIf");
}

// The row count is ignored, so deleting a missing key succeeds, unlike in DeleteIf.
Error Store::Delete(const Context& ctx, std::string_view partition_key, std::string_view key) {
  if (Error err = CheckKeys(partition_key, key)) return err;
  auto r = pool_->Exec(ctx, "DELETE FROM " + params_.SanitizedTableName + " WHERE partition_key=$1 AND key=$2",
                       {{partition_key}, {key}});
  return r ? Error{} : errors::Wrap(r.error(), "postgres delete");
}

Error Store::DeleteIf(const Context& ctx, std::string_view partition_key, std::string_view key,
                      const Predicate& predicate) {
  if (Error err = CheckKeys(partition_key, key)) return err;
  // This predicate demands an absent key, which leaves nothing to delete, so it fails without a
  // query.
  if (predicate.IsNone()) return ErrPredicateFailed;
  const std::string& t = params_.SanitizedTableName;
  if (predicate.IsConditionalExists()) {
    return ConditionalOutcome(
        pool_->Exec(ctx, "DELETE FROM " + t + " WHERE partition_key=$1 AND key=$2", {{partition_key}, {key}}),
        "postgres deleteIf");
  }
  return ConditionalOutcome(pool_->Exec(ctx, "DELETE FROM " + t + " WHERE partition_key=$1 AND key=$2 AND value=$3",
                                        {{partition_key}, {key}, {*predicate.AsBytes()}}),
                            "postgres deleteIf");
}

Result<std::unique_ptr<kv::EntriesIterator>> Store::Scan(const Context& ctx, std::string_view partition_key,
                                                         const ScanOptions& options) {
  if (partition_key.empty()) return Fail(ErrMissingPartitionKey);
  const int64_t page = params_.ScanPageSize;
  // With a page size of 100, a batch size of 10 gives 10, while 0 or 500 gives 100.
  const int64_t limit = options.batch_size != 0 && options.batch_size < page ? options.batch_size : page;
  std::optional<std::string> start;
  if (!options.key_start.empty()) start = options.key_start;
  auto it =
      std::make_unique<EntriesIterator>(ctx, shared_from_this(), std::string(partition_key), std::move(start), limit);
  // The first page is read at once, so a failing query is reported by Scan itself. A partition
  // without matching rows still yields an iterator, whose Next returns false.
  it->runQuery(limit);
  if (Error err = it->Err()) return Fail(err);
  return it;
}

EntriesIterator::EntriesIterator(Context ctx, std::shared_ptr<Store> store, std::string partition_key,
                                 std::optional<std::string> start_key, int64_t limit)
    : ctx_(std::move(ctx)),
      store_(std::move(store)),
      partitionKey_(std::move(partition_key)),
      startKey_(std::move(start_key)),
      limit_(limit) {}

void EntriesIterator::runQuery(int64_t limit) {
  limit_ = limit;
  ++queries_;
  const std::string& t = store_->params_.SanitizedTableName;
  const std::string limit_text = std::to_string(limit);
  Result<ResultPtr> r;
  // Without a start key the page begins at the partition's first key. With one, includeStart_
  // decides whether that key itself may be returned: yes after a seek, no when continuing past a
  // page.
  if (startKey_) {
    r = store_->pool_->Exec(ctx_,
                            "SELECT partition_key,key,value FROM " + t + " WHERE partition_key=$1 AND key " +
                                (includeStart_ ? ">=" : ">") + " $2 ORDER BY key LIMIT $3",
                            {{partitionKey_}, {*startKey_}, {limit_text, false}});
  } else {
    r = store_->pool_->Exec(
        ctx_, "SELECT partition_key,key,value FROM " + t + " WHERE partition_key=$1 ORDER BY key LIMIT $2",
        {{partitionKey_}, {limit_text, false}});
  }
  if (!r) {
    // The previous page and position stay in place, but the stored error makes Next and SeekGE
    // stop.
    err_ = errors::Wrap(r.error(), "postgres scan");
    return;
  }
  const int rows = PQntuples(r->get());
  std::vector<kv::Entry> entries;
  entries.reserve(static_cast<size_t>(rows));
  for (int i = 0; i < rows; ++i) {
    entries.push_back({.partition_key = Field(*r, i, 0), .key = Field(*r, i, 1), .value = Field(*r, i, 2)});
  }
  entries_ = std::move(entries);
  // The position is just before the first row, so Next has to run before Entry returns anything.
  currEntryIdx_ = -1;
}

// With a page size of 100, a limit of 30 grows to 60, then 100, and stays there.
void EntriesIterator::doubleAndCapLimit() { limit_ = std::min<int64_t>(limit_ * 2, store_->params_.ScanPageSize); }

// Says whether the loaded page can answer a seek, not whether the key exists: for keys b, d, f,
// "c" is in range and "g" is not. An empty page covers nothing.
bool EntriesIterator::isInRange(std::string_view key) const {
  return !entries_.empty() && entries_.front().key <= key && key <= entries_.back().key;
}

bool EntriesIterator::Next() {
  if (err_ || entries_.empty()) return false;
  // A short page is not taken as the end; only an empty one is. Three rows read with a limit of 10
  // still cause a second query on the fourth call. After an empty page, further calls return false
  // without querying.
  if (currEntryIdx_ == static_cast<int64_t>(entries_.size()) - 1) {
    // Continuing strictly after the last key keeps that row from being returned twice. The key is
    // copied because the query replaces the page.
    startKey_ = entries_.back().key;
    includeStart_ = false;
    doubleAndCapLimit();
    runQuery(limit_);
    if (err_ || entries_.empty()) return false;
  }
  ++currEntryIdx_;
  return true;
}

void EntriesIterator::SeekGE(std::string_view key) {
  if (err_) return;  // a failed or closed iterator stays so
  if (isInRange(key)) {
    auto first = std::lower_bound(entries_.begin(), entries_.end(), key,
                                  [](const kv::Entry& e, std::string_view k) { return e.key < k; });
    // Stops one before the match so that the following Next lands on it. For keys b, d, f, seeking
    // "c" finds index 1 and stores 0, and Next moves to d. Until then Entry still shows b, so call
    // Next first.
    currEntryIdx_ = (first - entries_.begin()) - 1;
    return;
  }
  // Outside the page the scan restarts at the key, which may lie before the current page or before
  // the scan's original start. includeStart_ must be set again because Next may have cleared it.
  startKey_ = std::string(key);
  includeStart_ = true;
  doubleAndCapLimit();
  runQuery(limit_);
}

// Returns null before the first Next. The pointer refers into the current page, so it must not be
// used after a Next or SeekGE that loads another page, or after Close.
const kv::Entry* EntriesIterator::Entry() const {
  if (currEntryIdx_ < 0 || currEntryIdx_ >= static_cast<int64_t>(entries_.size())) return nullptr;
  return &entries_[static_cast<size_t>(currEntryIdx_)];
}

void EntriesIterator::Close() {
  entries_.clear();
  currEntryIdx_ = -1;
  // Replaces any earlier error, so read Err before closing. The reference to the store is held
  // until the iterator is destroyed.
  err_ = ErrClosedEntries;
}

void RegisterDriver(DriverRegistry& registry) { registry.Register(kDriverName, std::make_shared<Driver>()); }

}  // namespace vexmor::kv::postgres
