#pragma once
// The DynamoDB key-value driver, registered as "dynamodb": one item per key in one table whose
// binary hash key "PartitionKey" holds the partition and whose binary range key "ItemKey" holds
// the key, with the value in the binary attribute "ItemValue". Every program that shares the table
// relies on this layout. Opening creates the table (on-demand billing) when it cannot be described.
//
// Reads are strongly consistent; conditional writes are condition expressions on ItemValue, so
// DynamoDB itself decides races between writers. A scan is a paged Query in ascending key order
// whose page size starts at the scan's batch size and doubles up to scan_limit. Every item request
// and query asks for its consumed capacity, counted per operation in
// "dynamo_consumed_capacity_total"; throttling answers that outlast the retries are counted in
// "dynamo_slowdown_total", logged and marked with ErrSlowDown.

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include <nlohmann/json.hpp>

#include "pkg/kv/driver.h"
#include "pkg/kv/dynamodb/client.h"
#include "pkg/kv/store.h"
#include "pkg/logging/logging.h"
#include "platform/metrics/metrics.h"

namespace vexmor::kv::dynamodb {

inline constexpr std::string_view kDriverName = "dynamodb";
// The page size of scans when the settings leave scan_limit at 0 (DynamoDB refuses a limit of 0).
inline constexpr int64_t kDefaultScanLimit = 1000;

struct Metrics {
  std::shared_ptr<metrics::CounterVec> consumed_capacity;  // "dynamo_consumed_capacity_total"
  std::shared_ptr<metrics::CounterVec> slowdown;           // "dynamo_slowdown_total"
};
// The process's counters, registered in the default metrics registry on first use.
const Metrics& DefaultMetrics();

// What a test may replace; the defaults are what the service uses.
struct Options {
  // Sends the requests; null: a pooled libcurl transport.
  std::shared_ptr<httpclient::Doer> doer;
  // Retry waits, the table-creation wait and health-check periods; null: the real clock.
  std::shared_ptr<clock::Clock> clock;
  // The bound of one request, retries included, when the caller sets no deadline; not positive:
  // kDefaultRequestTimeout.
  std::chrono::nanoseconds request_timeout{0};
};

class Driver final : public kv::Driver {
 public:
  explicit Driver(Options options = {}) : options_(std::move(options)) {}
  // Fails with "missing dynamodb settings: driver configuration" without a `dynamodb` section,
  // with the error as it is when the AWS configuration cannot be loaded (a named profile whose
  // file or section is missing), and with "setup failed: <cause>" when the table is missing and
  // cannot be created.
  Result<std::shared_ptr<kv::Store>> Open(const Context& ctx, const kvparams::Config& config) override;

 private:
  Options options_;
};

class Store final : public kv::Store, public std::enable_shared_from_this<Store> {
 public:
  Store(std::shared_ptr<Client> client, kvparams::DynamoDB params, logging::Logger logger,
        std::shared_ptr<clock::Clock> clock);
  ~Store() override;

  // Stops the health check and waits for it; the client holds nothing to release.
  void Close() override;
  Error Delete(const Context& ctx, std::string_view partition_key, std::string_view key) override;
  Error DeleteIf(const Context& ctx, std::string_view partition_key, std::string_view key,
                 const Predicate& predicate) override;
  Result<ValueWithPredicate> Get(const Context& ctx, std::string_view partition_key, std::string_view key) override;
  Result<std::unique_ptr<kv::EntriesIterator>> Scan(const Context& ctx, std::string_view partition_key,
                                                    const ScanOptions& options) override;
  Error Set(const Context& ctx, std::string_view partition_key, std::string_view key,
            std::optional<std::string_view> value) override;
  Error SetIf(const Context& ctx, std::string_view partition_key, std::string_view key,
              std::optional<std::string_view> value, const Predicate& predicate) override;

  // Starts the periodic health check when health_check_interval is above 0 and none runs.
  void StartPeriodicCheck();
  // Stops it and waits for it to end; the same as Close.
  void StopPeriodicCheck();
  // Describes the table and logs at debug level whether it exists. Changes and counts nothing.
  void Check();
  // Deletes the table. The service never calls it.
  Error DropTable();

 private:
  friend class EntriesIterator;

  Error setWithOptionalPredicate(const Context& ctx, std::string_view partition_key, std::string_view key,
                                 std::optional<std::string_view> value, const Predicate* predicate);
  Error deleteItem(const Context& ctx, std::string_view partition_key, std::string_view key,
                   const Predicate* predicate);
  // Counts, marks and logs a throttling answer, then prefixes the error with "<prefix>: ".
  Error failed(const Context& ctx, const Error& err, std::string_view partition_key, std::string_view label,
               std::string_view message, std::string_view prefix) const;
  void countCapacity(const nlohmann::json& answer, std::string_view label) const;
  void check(const Context& ctx);

  std::shared_ptr<Client> svc_;
  kvparams::DynamoDB params_;
  logging::Logger logger_;
  std::shared_ptr<clock::Clock> clock_;
  std::mutex check_mu_;
  std::optional<CancelFunc> cancel_;  // present while the health check runs
  std::thread check_task_;
};

class EntriesIterator final : public kv::EntriesIterator {
 public:
  EntriesIterator(std::shared_ptr<Store> store, Context scan_ctx, std::string partition_key, std::string start_key,
                  int64_t limit);

  void Close() override { err_ = ErrClosedEntries; }
  const kv::Entry* Entry() const override { return has_entry_ ? &entry_ : nullptr; }
  Error Err() const override { return err_; }
  bool Next() override;
  // Inside the current page it moves without a request; elsewhere it queries from key with the
  // current limit. Never clears an error.
  void SeekGE(std::string_view key) override;

  // Queries one page; a failure becomes Err().
  void runQuery(int64_t limit);

 private:
  bool isInRange(std::string_view key);
  void doubleAndCapLimit();

  std::shared_ptr<Store> store_;
  Context scan_ctx_;
  std::string partition_key_;
  std::string start_key_;
  std::optional<nlohmann::json> exclusive_start_key_;
  kv::Entry entry_;
  bool has_entry_ = false;
  Error err_;
  nlohmann::json items_ = nlohmann::json::array();
  std::optional<nlohmann::json> last_evaluated_key_;
  size_t curr_entry_idx_ = 0;
  int64_t limit_ = 0;
};

// Registers the driver under "dynamodb"; main calls it once at start-up.
void RegisterDriver(DriverRegistry& registry = DefaultDrivers());

}  // namespace vexmor::kv::dynamodb
