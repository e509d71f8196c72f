#pragma once
// The Redis key-value driver, registered as "redis", over one server or a cluster. A partition is
// a hash (key -> value) and a sorted set of the same keys at score 0, whose lexical order gives
// ordered scans:
//
//   <ns>h:{<partition key>}   hash        field = key, value = value
//   <ns>z:{<partition key>}   sorted set  member = key, score 0
//
// <ns> is the trimmed namespace setting ending in ":" (or nothing). The braces make the partition
// key the cluster hash tag, so both keys of a partition live in one slot and one script can touch
// both. Every write that touches both runs as a server-side script, so a key is always in both or
// in neither, and conditional writes are atomic. This layout binds every program that shares the
// database.

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/kv/driver.h"
#include "pkg/kv/kvparams/kvparams.h"
#include "pkg/kv/request_context.h"
#include "pkg/kv/store.h"
#include "pkg/logging/logging.h"
#include "platform/redisclient/client.h"

namespace vexmor::kv::redis {

inline constexpr std::string_view kDriverName = "redis";

class Store;

// The bound of one operation (a scan: of one batch) when the caller's context sets no deadline:
// this, or the dial, write and read time-outs together when they are longer.
inline constexpr std::chrono::seconds kDefaultRequestTimeout{10};
std::chrono::nanoseconds RequestTimeout(const kvparams::Redis& settings);

// The client options of the settings: the endpoint split at ";", 0 for the client's defaults.
redisclient::Options ClientOptions(const kvparams::Redis& settings);

// Connects (TLS when asked, a cluster client when cluster mode is on or several addresses are
// given), sends PING, and fails with "redis connect failed: <reason>" (ErrConnectFailed) when the
// server does not answer.
Result<std::shared_ptr<Store>> NewStore(const Context& ctx, const kvparams::Redis& settings);

class Store final : public kv::Store, public std::enable_shared_from_this<Store> {
 public:
  Store(std::unique_ptr<redisclient::Client> client, logging::Logger logger, const kvparams::Redis& settings);
  ~Store() override;

  // Closes the client; a failure is logged and a later Close tries again.
  void Close() override;
  Error Delete(const Context& ctx, std::string_view partition_key, std::string_view key) override;
  Error DeleteIf(const Context& ctx, std::string_view partition_key, std::string_view key,
                 const Predicate& predicate) override;
  Result<ValueWithPredicate> Get(const Context& ctx, std::string_view partition_key, std::string_view key) override;
  // The iterator reads batches ordered by key, each continuing strictly after the last key it
  // returned: BatchSize entries first (the store's default when 0, capped at the maximum), then
  // the store's default. Each batch sees the data as it is then; nothing is held on the server.
  Result<std::unique_ptr<EntriesIterator>> Scan(const Context& ctx, std::string_view partition_key,
                                                const ScanOptions& options) override;
  Error Set(const Context& ctx, std::string_view partition_key, std::string_view key,
            std::optional<std::string_view> value) override;
  Error SetIf(const Context& ctx, std::string_view partition_key, std::string_view key,
              std::optional<std::string_view> value, const Predicate& predicate) override;

  // Removes every key of the selected database (of every master of a cluster). Not part of the
  // store interface; nothing in the service calls it.
  Error FlushDB(const Context& ctx);

  std::string HashKey(std::string_view partition_key) const;
  std::string ZsetKey(std::string_view partition_key) const;
  int defaultBatchSize() const { return defaultBatchSize_; }
  int maxBatchSize() const { return maxBatchSize_; }
  redisclient::Client& client() { return *client_; }

 private:
  friend class EntriesIterator;
  std::unique_ptr<redisclient::Client> client_;
  const logging::Logger logger_;
  const int defaultBatchSize_;
  const int maxBatchSize_;
  const std::string prefixHash_;
  const std::string prefixZset_;
  const std::chrono::nanoseconds requestTimeout_;
  std::mutex closeMu_;
  bool closed_ = false;
};

class EntriesIterator final : public kv::EntriesIterator {
 public:
  EntriesIterator(Context ctx, std::shared_ptr<Store> store, std::string partition, int batch_size, std::string cursor);

  // Sets closed; afterwards Err() is the iterator's earlier error, or ErrClosedEntries after a
  // clean iteration.
  void Close() override;
  const kv::Entry* Entry() const override { return hasEntry_ ? &curEntry_ : nullptr; }
  Error Err() const override;
  bool Next() override;
  void SeekGE(std::string_view key) override;

  // For tests: the batches fetched so far, and the count asked for by the last one.
  int fetches() const { return fetches_; }
  int lastCount() const { return lastCount_; }

 private:
  // Runs the scan script from the cursor; false when it failed or brought nothing.
  bool fetch();

  Context ctx_;
  std::shared_ptr<Store> store_;
  std::string partition_;
  std::string hashKey_;
  std::string zsetKey_;
  int batchSize_;         // count of the first fetch
  int defaultBatchSize_;  // count of later fetches
  // Where the next fetch starts: the key sought, or the last key returned (read from the batch
  // when the fetch is made).
  std::string cursor_;
  bool minInclusive_ = true;
  std::vector<redisclient::Reply> bufResult_;  // key, value, key, value, ...
  size_t idx_ = 0;                             // next key in bufResult_
  kv::Entry curEntry_;
  bool hasEntry_ = false;
  Error lastErr_;
  bool closed_ = false;
  int fetches_ = 0;
  int lastCount_ = 0;
};

class Driver final : public kv::Driver {
 public:
  // Fails with "missing redis settings: driver configuration" without a `redis` section.
  Result<std::shared_ptr<kv::Store>> Open(const Context& ctx, const kvparams::Config& config) override;
};

// Registers the driver under "redis"; main calls it once at start-up.
void RegisterDriver(DriverRegistry& registry = DefaultDrivers());

}  // namespace vexmor::kv::redis
