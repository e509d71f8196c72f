#include <algorithm>
#include <cctype>
#include <cmath>
#include <limits>
#include <string_view>

#include <fmt/format.h>

#include "pkg/httputil/client_ip.h"
#include "platform/httpclient/url.h"
#include "platform/settings/loader.h"
#include "platform/text/text.h"
#include "services/mirroring/configuration.h"

namespace vexmor::mirroring {

namespace {

// Collects every fault of a configuration, each as "key: what is wrong", so that an operator
// fixes them in one go rather than one start-up at a time.
class Faults {
 public:
  void Add(std::string_view key, std::string problem) { faults_.push_back(fmt::format("{}: {}", key, problem)); }

  // A count or size in [min, max].
  void Range(std::string_view key, int64_t value, int64_t min, int64_t max) {
    if (value < min || value > max) Add(key, fmt::format("{} is outside {}..{}", value, min, max));
  }
  void Positive(std::string_view key, Duration d) {
    if (d <= Duration::zero()) Add(key, fmt::format("{} must be positive", text::FormatDuration(d)));
  }
  void NotNegative(std::string_view key, Duration d) {
    if (d < Duration::zero()) Add(key, fmt::format("{} must not be negative", text::FormatDuration(d)));
  }
  // A loop interval written as text; `required` says whether a text that does not parse is a
  // fault here or is left to the loop's own fallback.
  void Interval(std::string_view key, const std::string& value, bool required) {
    auto d = text::ParseDuration(value);
    if (!d) {
      if (required) Add(key, d.error().Message());
      return;
    }
    Positive(key, *d);
  }

  Error Collected() const {
    if (faults_.empty()) return {};
    std::string text = "invalid configuration";
    for (const auto& f : faults_) text += (&f == &faults_.front() ? ": " : "; ") + f;
    return errors::New(text);
  }

 private:
  std::vector<std::string> faults_;
};

bool AllDigits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// A port as written: decimal digits of a value in 0..65535 (a port that wraps around would
// bind another one than the one logged).
bool ValidPort(std::string_view port) {
  return AllDigits(port) && port.size() <= 5 && std::stoi(std::string(port)) <= 65535;
}

void CheckListenAddress(Faults& faults, const std::string& address) {
  auto split = httputil::SplitHostPort(address);
  if (!split) return faults.Add("listen_address", fmt::format("\"{}\" is not host:port", address));
  if (!ValidPort(split->second)) {
    faults.Add("listen_address", fmt::format("port \"{}\" is not a number in 0..65535", split->second));
  }
}

// An address of a vexmor server: http or https, a host, and a port in 1..65535 when one is given.
// Reported without its user information, which may hold a password.
void CheckEndpoint(Faults& faults, const std::string& key, const std::string& endpoint) {
  const std::string shown = httpclient::RedactURL(endpoint);
  auto fault = [&](std::string_view why) { faults.Add(key, fmt::format("\"{}\" {}", shown, why)); };
  if (std::any_of(endpoint.begin(), endpoint.end(), [](char c) {
        return std::isspace(static_cast<unsigned char>(c)) || std::iscntrl(static_cast<unsigned char>(c));
      })) {
    return fault("holds white space or control characters");
  }
  auto url = httpclient::ParseURL(endpoint);
  if (!url) return fault("is not a URL");
  if (url->scheme != "http" && url->scheme != "https") return fault("is not an http or https URL");
  std::string_view host = url->host;
  std::string_view port;
  if (host.starts_with('[')) {
    const size_t close = host.find(']');
    if (close == std::string_view::npos) return fault("has an unclosed \"[\" in its host");
    std::string_view rest = host.substr(close + 1);
    if (!rest.empty() && !rest.starts_with(':')) return fault("has text after its IPv6 host");
    if (!rest.empty()) port = rest.substr(1);
    host = host.substr(1, close - 1);
  } else if (const size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    port = host.substr(colon + 1);
    host = host.substr(0, colon);
    if (port.empty()) return fault("has an empty port");
  }
  if (host.empty()) return fault("has no host");
  if (!port.empty() && (!ValidPort(port) || std::stoi(std::string(port)) == 0)) {
    return fault("has a port outside 1..65535");
  }
}

// The addresses of a Redis endpoint, "host:port" separated by ";". A port outside 1..65535 would
// wrap around and connect to another one than the one written.
void CheckRedisEndpoint(Faults& faults, const std::string& key, const std::string& endpoint) {
  size_t begin = 0;
  for (;;) {
    const size_t end = std::min(endpoint.find(';', begin), endpoint.size());
    const std::string address = endpoint.substr(begin, end - begin);
    auto split = httputil::SplitHostPort(address);
    if (!split) {
      faults.Add(key, fmt::format("\"{}\" is not host:port", address));
    } else if (!ValidPort(split->second) || std::stoi(std::string(split->second)) == 0) {
      faults.Add(key, fmt::format("port \"{}\" of \"{}\" is not a number in 1..65535", split->second, address));
    }
    if (end == endpoint.size()) return;
    begin = end + 1;
  }
}

// The settings of one key-value store. Counts become the sizes of pools and batches and must
// neither wrap nor open connections by the thousand; time-outs and windows must not be negative.
void CheckDatabase(Faults& faults, const std::string& name, const config::Database& db) {
  if (const auto& local = db.Local) {
    faults.Range(name + ".local.prefetch_size", local->PrefetchSize, 0, kMaxPageSize);
  }
  if (const auto& pg = db.Postgres) {
    faults.Range(name + ".postgres.max_open_connections", pg->MaxOpenConnections, 0, kMaxStoreConnections);
    faults.Range(name + ".postgres.max_idle_connections", pg->MaxIdleConnections, 0, kMaxStoreConnections);
    faults.NotNegative(name + ".postgres.connection_max_lifetime", pg->ConnectionMaxLifetime);
    faults.Range(name + ".postgres.scan_page_size", pg->ScanPageSize, 0, kMaxPageSize);
  }
  if (const auto& dynamo = db.DynamoDB) {
    const std::string key = name + ".dynamodb";
    faults.Range(key + ".scan_limit", dynamo->ScanLimit, 0, kMaxPageSize);
    if (!dynamo->Endpoint.empty()) CheckEndpoint(faults, key + ".endpoint", dynamo->Endpoint);
    faults.NotNegative(key + ".health_check_interval", dynamo->HealthCheckInterval);
    faults.Range(key + ".max_attempts", dynamo->MaxAttempts, 0, kMaxStoreAttempts);
    faults.Range(key + ".max_connections", dynamo->MaxConnections, 0, kMaxStoreConnections);
    faults.NotNegative(key + ".credentials_cache_expiry_window", dynamo->CredentialsCacheExpiryWindow);
    const double jitter = dynamo->CredentialsCacheExpiryWindowJitterFraction;
    if (!std::isfinite(jitter) || jitter < 0 || jitter > 1) {
      faults.Add(key + ".credentials_cache_expiry_window_jitter_fraction", fmt::format("{} is outside 0..1", jitter));
    }
  }
  if (const auto& cosmos = db.CosmosDB) {
    if (!cosmos->Endpoint.empty()) CheckEndpoint(faults, name + ".cosmosdb.endpoint", cosmos->Endpoint);
    faults.Range(name + ".cosmosdb.throughput", cosmos->Throughput, 0, std::numeric_limits<int32_t>::max());
  }
  if (const auto& redis = db.Redis) {
    const std::string key = name + ".redis";
    if (!redis->Endpoint.empty()) CheckRedisEndpoint(faults, key + ".endpoint", redis->Endpoint);
    faults.Range(key + ".database", redis->Database, 0, kMaxRedisDatabase);
    faults.Range(key + ".pool_size", redis->PoolSize, 0, kMaxStoreConnections);
    faults.Range(key + ".min_idle_conns", redis->MinIdleConns, 0,
                 redis->PoolSize > 0 ? std::min(redis->PoolSize, kMaxStoreConnections) : kMaxStoreConnections);
    faults.NotNegative(key + ".dial_timeout", redis->DialTimeout);
    faults.NotNegative(key + ".read_timeout", redis->ReadTimeout);
    faults.NotNegative(key + ".write_timeout", redis->WriteTimeout);
    faults.Range(key + ".batch_size", redis->BatchSize, 0, kMaxPageSize);
    faults.Range(key + ".max_batch_size", redis->MaxBatchSize, 0, kMaxPageSize);
  }
}

bool OneOf(std::string_view value, std::initializer_list<std::string_view> names) {
  const std::string lower = text::ToLowerASCII(value);
  return std::find(names.begin(), names.end(), lower) != names.end();
}

}  // namespace

Error ValidateConfiguration(const Configuration& cfg) {
  Faults faults;
  CheckListenAddress(faults, cfg.ListenAddress);
  if (!cfg.RegionalEndpoint.empty()) CheckEndpoint(faults, "regional_endpoint", cfg.RegionalEndpoint);
  if (!cfg.Auth.API.Endpoint.empty()) CheckEndpoint(faults, "auth.api.endpoint", cfg.Auth.API.Endpoint);
  for (const auto& [region, endpoint] : cfg.DstEndpoints) {
    CheckEndpoint(faults, "dst_endpoints." + region, endpoint);
  }
  // Usage statistics would be posted there; read by nothing that sends today, but a value that can
  // never be an address is a typo to report now rather than when something starts sending.
  if (!cfg.Stats.Address.empty()) CheckEndpoint(faults, "stats.address", cfg.Stats.Address);

  // The names the logger knows; any other would leave it at its start-up setting unnoticed.
  if (!OneOf(cfg.Logging.Level, {"none", "null", "panic", "error", "warn", "warning", "info", "debug", "trace"})) {
    faults.Add("logging.level", fmt::format("unknown level \"{}\"", cfg.Logging.Level));
  }
  if (!OneOf(cfg.Logging.Format, {"text", "json"})) {
    faults.Add("logging.format", fmt::format("unknown format \"{}\" (text or json)", cfg.Logging.Format));
  }
  faults.Range("logging.file_max_size_mb", cfg.Logging.FileMaxSizeMB, 0, kMaxLogFileMB);
  faults.Range("logging.files_keep", cfg.Logging.FilesKeep, 0, kMaxLogFilesKept);

  faults.Interval("mirrors_manager.process_mirrors_interval_duration",
                  cfg.MirrorsManager.ProcessMirrorsIntervalDuration, /*required=*/false);
  faults.Interval("commit_sensor.process_branches_duration", cfg.CommitSensor.ProcessBranchesDuration,
                  /*required=*/true);
  faults.Positive("validator.run_interval", cfg.Validator.RunInterval);

  faults.Range("validator.num_workers", cfg.Validator.NumWorkers, 1, kMaxWorkers);
  faults.Range("commit_sensor.branches_scanner_concurrency_limit", cfg.CommitSensor.BranchesScannerConcurrencyLimit, 1,
               kMaxWorkers);
  faults.Range("list_mirrors_page_size", cfg.ListMirrorsPageSize, 1, kMaxPageSize);
  faults.Range("list_repositories_page_size", cfg.ListRepositoriesPageSize, 1, kMaxPageSize);
  faults.Range("commit_sensor.list_branch_page_size", cfg.CommitSensor.ListBranchPageSize, 1, kMaxPageSize);
  faults.Range("commit_sensor.log_commit_page_size", cfg.CommitSensor.LogCommitPageSize, 1, kMaxPageSize);

  for (const auto& [name, cache] :
       {std::pair{"validator.metarange_presence_cache", &cfg.Validator.MetaRangePresenceCache},
        {"validator.range_presence_cache", &cfg.Validator.RangePresenceCache},
        {"validator.object_presence_cache", &cfg.Validator.ObjectPresenceCache}}) {
    faults.Range(std::string(name) + ".size", cache->Size, 1, kMaxCacheEntries);
    faults.NotNegative(std::string(name) + ".expiry", cache->Expiry);
    faults.NotNegative(std::string(name) + ".cooldown", cache->Cooldown);
  }
  faults.Range("validator.storage_namespace_cache.size", cfg.Validator.StorageNamespaceCache.Size, 1, kMaxCacheEntries);
  faults.NotNegative("validator.storage_namespace_cache.expiry", cfg.Validator.StorageNamespaceCache.Expiry);
  faults.NotNegative("validator.metarange_cooldown_on_missing", cfg.Validator.MetarangeCooldownOnMissing);
  faults.NotNegative("validator.metarange_cooldown_on_error", cfg.Validator.MetarangeCooldownOnError);
  // Not read by the validator (the metarange cooldowns above are), but accepted, so held to the
  // same rule: a negative wait is a mistake wherever it is written.
  faults.NotNegative("validator.cooldown_on_missing", cfg.Validator.CoolDownOnMissing);
  faults.NotNegative("validator.cooldown_on_error", cfg.Validator.CoolDownOnError);
  faults.Range("auth.cache.size", cfg.Auth.Cache.Size, 0, kMaxCacheEntries);
  faults.NotNegative("auth.cache.ttl", cfg.Auth.Cache.TTL);
  faults.NotNegative("auth.cache.jitter", cfg.Auth.Cache.Jitter);

  const auto& cache = cfg.Committed.LocalCache;
  faults.Range("committed.local_cache.size_bytes", cache.SizeBytes, 1, kMaxDiskCacheBytes);
  for (const auto& [name, proportion] : {std::pair{"committed.local_cache.range_proportion", cache.RangeProportion},
                                         {"committed.local_cache.metarange_proportion", cache.MetaRangeProportion}}) {
    if (!std::isfinite(proportion) || proportion < 0 || proportion > 1) {
      faults.Add(name, fmt::format("{} is outside 0..1", proportion));
    }
  }
  faults.Range("committed.sstable.memory.cache_size_bytes", cfg.Committed.SSTable.Memory.CacheSizeBytes, 0,
               kMaxMemoryCacheBytes);

  const HTTPServer& http = cfg.HTTP;
  for (const auto& [name, d] : {std::pair{"http_server.read_header_timeout", http.ReadHeaderTimeout},
                                {"http_server.read_body_timeout", http.ReadBodyTimeout},
                                {"http_server.write_timeout", http.WriteTimeout},
                                {"http_server.idle_timeout", http.IdleTimeout}}) {
    faults.NotNegative(name, d);
  }
  // Zero would let a hanging auth service hold a request's thread for as long as the client waits.
  faults.Positive("auth.api.timeout", cfg.Auth.API.Timeout);
  // The key-value auth service seals the secrets it stores with this key; empty, they would be
  // sealed with no key at all.
  if (cfg.Auth.API.Endpoint.empty() && cfg.Auth.Encrypt.SecretKey.SecureValue().empty()) {
    faults.Add("auth.encrypt.secret_key", "must be set when auth.api.endpoint is empty (it seals stored credentials)");
  }
  faults.Range("http_server.max_header_bytes", http.MaxHeaderBytes, 1, kMaxHeaderBytes);
  faults.Range("http_server.max_body_bytes", http.MaxBodyBytes, 0, kMaxBodyBytes);
  faults.Range("http_server.max_connections", http.MaxConnections, 0, kMaxConnections);
  faults.Range("http_server.max_connections_per_address", http.MaxConnectionsPerAddress, 0, kMaxConnections);
  faults.Range("http_server.threads", http.Threads, 0, kMaxWorkers);
  if (auto proxies = httputil::IPNetworks::Parse(http.TrustedProxies); !proxies) {
    faults.Add("http_server.trusted_proxies", proxies.error().Message());
  }
  CheckDatabase(faults, "mirrors_database", cfg.MirrorsDatabase);
  CheckDatabase(faults, "refstore_database", cfg.RefstoreDatabase);
  return faults.Collected();
}

}  // namespace vexmor::mirroring
