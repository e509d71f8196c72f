#pragma once
// Settings of one key-value store as its driver receives them, and the mapping from a database
// section of the configuration to them. The configuration loader fills `Database`; `NewConfig`
// checks it and turns it into the `Config` that kv::Open hands to the chosen driver.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "pkg/config/config.h"
#include "platform/errors/errors.h"
#include "platform/httpclient/http.h"

namespace vexmor::kv::kvparams {

using Duration = std::chrono::nanoseconds;

inline const Error ErrBadConfiguration = errors::New("bad configuration");

struct Local {
  // Directory of the database, "~" already expanded; "memory:..." keeps the database in memory.
  std::string path{};
  bool sync_writes = false;
  int prefetch_size = 0;
  bool enable_logging = false;
  bool recover_damaged = false;  // open a damaged database with what can be salvaged
};

struct Postgres {
  std::string connection_string{};  // a secret: never logged or shown
  int32_t max_open_connections = 0;
  int32_t max_idle_connections = 0;
  Duration connection_max_lifetime{0};
  int scan_page_size = 0;
  bool metrics = false;
};

struct DynamoDB {
  std::string table_name{};
  int64_t scan_limit = 0;
  int max_attempts = 0;
  std::string endpoint{};
  std::string aws_region{};
  std::string aws_profile{};
  std::string aws_access_key_id{};      // a secret
  std::string aws_secret_access_key{};  // a secret
  Duration health_check_interval{0};
  int max_connections_per_host = 0;
  Duration credentials_cache_expiry_window{0};
  double credentials_cache_expiry_window_jitter_fraction = 0;
};

struct CosmosDB {
  std::string key{};  // a secret; empty means the platform's default Azure credentials
  std::string endpoint{};
  std::string database{};
  std::string container{};
  int32_t throughput = 0;
  bool autoscale = false;
  // The transport of the key-authenticated client; null: the process-wide default client.
  std::shared_ptr<httpclient::Doer> client{};
  bool strong_consistency = false;
};

struct Redis {
  std::string endpoint{};  // one address, or several separated by ";"
  std::string username{};
  std::string password{};  // a secret
  int database = 0;
  int pool_size = 0;
  int min_idle_conns = 0;
  Duration dial_timeout{0};
  Duration read_timeout{0};
  Duration write_timeout{0};
  std::string namespace_{};
  bool enable_tls = false;
  bool cluster_mode = false;
  bool tls_skip_verify = false;
  int batch_size = 0;
  int max_batch_size = 0;
};

// What the driver named by `type` is given. A section the configuration does not mention is absent.
struct Config {
  std::string type{};
  std::optional<Postgres> postgres{};
  std::optional<DynamoDB> dynamodb{};
  std::optional<Local> local{};
  std::optional<CosmosDB> cosmosdb{};
  std::optional<Redis> redis{};
};

Result<Config> NewConfig(const config::Database& database);

// "~" and "~/rest" become the user's home directory (HOME, else the account database) joined with
// the rest and cleaned; other paths are returned unchanged; "~user/..." is refused.
Result<std::string> ExpandHomeDir(const std::string& path);

// Defaults the drivers apply to settings left at zero or empty.
inline constexpr int kDefaultPostgresScanPageSize = 1000;
inline constexpr int kDefaultRedisBatchSize = 1000;
int PostgresScanPageSize(const Postgres& settings);
int RedisMaxBatchSize(const Redis& settings);
// Entries per scan batch when the scan does not ask for a size: batch_size or 1000, capped at
// the maximum batch size.
int RedisBatchSize(const Redis& settings);
// Prefix of every key the Redis driver creates: empty, or the trimmed namespace ending in ":".
std::string RedisKeyPrefix(const Redis& settings);

}  // namespace vexmor::kv::kvparams
