#pragma once
// The Cosmos DB key-value driver, registered as "cosmosdb": one JSON document per key in one
// container of a SQL API database, partitioned by the store's partition. Every byte string is
// written as extended-hex base32 text (encoding.h):
//
//   {"partitionKey": b32(partition), "id": hashID(key), "key": b32(key), "value": b32(value)}
//
// and the container's partition key path is "/partitionKey". Every program that shares the
// container relies on this layout. Opening creates the database and the container when missing.
//
// Conditions ride on the service: creation fails on an existing id, an ETag predicate is sent as
// If-Match, and the exists condition is a partial update of the value, so the service decides
// races between writers. Get's predicate is the document's ETag, never the value. A scan is an
// ordered single-partition query: its first page has the caller's batch size, later pages the
// service's dynamic size. Scan order is that of the encoded key texts (encoding.h).

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "pkg/kv/cosmosdb/client.h"
#include "pkg/kv/driver.h"
#include "pkg/kv/store.h"
#include "pkg/logging/logging.h"

namespace vexmor::kv::cosmosdb {

inline constexpr std::string_view kDriverName = "cosmosdb";

// What a test may replace; the defaults are what the service uses.
struct Options {
  // Retry waits and request dates; null: the real clock.
  std::shared_ptr<clock::Clock> clock;
  // Retries of throttled and failed requests after the first attempt.
  int max_retries = 3;
  // The bound of one request, retries included, when the caller sets no deadline; not positive:
  // kDefaultRequestTimeout.
  std::chrono::nanoseconds request_timeout{0};
};

class Driver final : public kv::Driver {
 public:
  explicit Driver(Options options = {}) : options_(std::move(options)) {}
  // Fails with "missing cosmosdb settings", "missing endpoint", "missing database" or "missing
  // container" (each wrapping ErrDriverConfiguration), "creating key: ..." for a key that is not
  // base64, "creating database: ..." or "creating container: ..." when the service refuses (an
  // existing one is accepted as it is), and "default creds: ..." without a key when the Azure
  // credential that the environment names cannot be used (platform/azure/identity.h).
  Result<std::shared_ptr<kv::Store>> Open(const Context& ctx, const kvparams::Config& config) override;

 private:
  Options options_;
};

// The transport the driver uses when the settings name none: the process's client, which trusts
// the authorities of the file that SSL_CERT_FILE names besides the system's.
std::shared_ptr<httpclient::Doer> DefaultHTTPClient();

class Store final : public kv::Store, public std::enable_shared_from_this<Store> {
 public:
  Store(std::shared_ptr<Client> client, std::string database, std::string container, bool strong_consistency,
        logging::Logger logger);

  void Close() override {}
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

  // "BoundedStaleness" or "Session": what the requests that carry a consistency level send.
  const std::string& ConsistencyLevel() const { return consistency_level_; }

 private:
  friend class EntriesIterator;

  // A call on the document id of the container, or on its document feed when id is empty.
  Call DocumentCall(std::string method, std::string_view encoded_partition, std::string_view id) const;
  // Maps a failure to the store's errors by its HTTP status and logs it.
  Error convertError(const Context& ctx, std::string_view op, std::string_view partition_key, std::string_view id,
                     const Error& err) const;
  void logOperation(const Context& ctx, std::string_view op, std::string_view encoded_partition,
                    std::string_view id) const;

  std::shared_ptr<Client> client_;
  std::string database_;
  std::string container_;
  std::string consistency_level_;
  logging::Logger logger_;
};

class EntriesIterator final : public kv::EntriesIterator {
 public:
  EntriesIterator(std::shared_ptr<Store> store, Context scan_ctx, std::string partition_key, std::string start_key,
                  int64_t batch_size);

  void Close() override { err_ = ErrClosedEntries; }
  const kv::Entry* Entry() const override { return entry_ ? &*entry_ : nullptr; }
  Error Err() const override { return err_; }
  bool Next() override;
  // Inside the current page it moves without a request; elsewhere it queries from key with the
  // service's dynamic page size.
  void SeekGE(std::string_view key) override;

  // Runs the query from startKey (included or not) and makes its first page current. Returns the
  // failure unconverted.
  Error runQuery(bool include_start);

 private:
  // Fetches the next page of the current query into currPage.
  Error fetchPage();
  Result<kv::Entry> getKeyValue(size_t index) const;
  Error handleBatchSizeChange();
  bool isInRange(std::string_view key);
  bool morePages() const { return continuation_.has_value(); }

  std::shared_ptr<Store> store_;
  Context query_ctx_;
  std::string partition_key_;
  std::string start_key_;
  int64_t batch_size_;
  std::optional<kv::Entry> entry_;
  Error err_;
  // Position in currPage of the current entry; -1 before the first.
  int64_t curr_entry_idx_ = -1;
  // The query that the pager continues, and where it goes on from (absent: no further page).
  std::optional<Call> query_;
  std::optional<std::string> continuation_;
  std::vector<nlohmann::json> curr_page_;
  // The start key of the query whose first page is current, when that query included it.
  std::optional<std::string> curr_page_seeked_key_;
};

// Registers the driver under "cosmosdb"; main calls it once at start-up.
void RegisterDriver(DriverRegistry& registry = DefaultDrivers());

}  // namespace vexmor::kv::cosmosdb
