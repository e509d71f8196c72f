#pragma once
// The service's configuration record: one field per configuration key, filled once at start-up
// from the YAML file, the REPLICATION_ environment variables and the defaults, read-only afterwards.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "pkg/config/adapter_config.h"
#include "pkg/config/config.h"
#include "pkg/logging/logging.h"
#include "platform/settings/decode.h"

namespace vexmor::mirroring {

using config::Duration;

struct Stats {
  bool Enabled = false;
  std::string Address;
  template <typename V>
  void Visit(V& v) {
    v("enabled", Enabled);
    v("address", Address);
  }
};

// Limits of the registry's HTTP server, so that no client can hold it: times of each stage of a
// request, sizes, open connections, threads. 0 for a count means automatic (see ServerOptions).
struct HTTPServer {
  Duration ReadHeaderTimeout{0};
  Duration ReadBodyTimeout{0};
  Duration WriteTimeout{0};
  Duration IdleTimeout{0};
  int64_t MaxHeaderBytes = 0;
  int64_t MaxBodyBytes = 0;
  int64_t MaxConnections = 0;
  int64_t MaxConnectionsPerAddress = 0;
  int64_t Threads = 0;
  // Peers whose X-Forwarded-For and X-Real-IP headers are believed, as CIDR ranges; by default
  // loopback and the private ranges. An empty list believes no peer.
  std::vector<std::string> TrustedProxies;
  template <typename V>
  void Visit(V& v) {
    v("read_header_timeout", ReadHeaderTimeout);
    v("read_body_timeout", ReadBodyTimeout);
    v("write_timeout", WriteTimeout);
    v("idle_timeout", IdleTimeout);
    v("max_header_bytes", MaxHeaderBytes);
    v("max_body_bytes", MaxBodyBytes);
    v("max_connections", MaxConnections);
    v("max_connections_per_address", MaxConnectionsPerAddress);
    v("threads", Threads);
    v("trusted_proxies", TrustedProxies);
  }
};

struct CommitSensorConfiguration {
  std::string ProcessBranchesDuration;  // a duration as text, parsed by the commit sensor
  int64_t BranchesScannerConcurrencyLimit = 0;
  int64_t ListBranchPageSize = 0;
  int64_t LogCommitPageSize = 0;
  template <typename V>
  void Visit(V& v) {
    v("process_branches_duration", ProcessBranchesDuration);
    v("branches_scanner_concurrency_limit", BranchesScannerConcurrencyLimit);
    v("list_branch_page_size", ListBranchPageSize);
    v("log_commit_page_size", LogCommitPageSize);
  }
};

struct MirrorsManagerConfiguration {
  std::string ProcessMirrorsIntervalDuration;  // a duration as text, parsed by the mirrors manager
  template <typename V>
  void Visit(V& v) {
    v("process_mirrors_interval_duration", ProcessMirrorsIntervalDuration);
  }
};

struct LocalCache {
  int64_t SizeBytes = 0;
  std::string Dir;
  int64_t MaxUploadersPerWriter = 0;
  double RangeProportion = 0;
  double MetaRangeProportion = 0;
  template <typename V>
  void Visit(V& v) {
    v("size_bytes", SizeBytes);
    v("dir", Dir);
    v("max_uploaders_per_writer", MaxUploadersPerWriter);
    v("range_proportion", RangeProportion);
    v("metarange_proportion", MetaRangeProportion);
  }
};

struct SSTableMemory {
  int64_t CacheSizeBytes = 0;
  template <typename V>
  void Visit(V& v) {
    v("cache_size_bytes", CacheSizeBytes);
  }
};

struct SSTable {
  ::vexmor::mirroring::SSTableMemory Memory;
  template <typename V>
  void Visit(V& v) {
    v.Section("memory", Memory);
  }
};

struct Committed {
  ::vexmor::mirroring::LocalCache LocalCache;
  std::string MetadataPrefix;
  settings::Value Permanent;  // a free-form map, accepted and read by nothing
  ::vexmor::mirroring::SSTable SSTable;
  template <typename V>
  void Visit(V& v) {
    v.Section("local_cache", LocalCache);
    v("metadata_prefix", MetadataPrefix);
    v("permanent", Permanent);
    v.Section("sstable", SSTable);
  }
};

struct PresenceCache {
  int64_t Size = 0;
  Duration Expiry{0};
  Duration Cooldown{0};
  template <typename V>
  void Visit(V& v) {
    v("size", Size);
    v("expiry", Expiry);
    v("cooldown", Cooldown);
  }
};

struct StorageNamespaceCache {
  int64_t Size = 0;
  Duration Expiry{0};
  template <typename V>
  void Visit(V& v) {
    v("size", Size);
    v("expiry", Expiry);
  }
};

struct Validator {
  Duration RunInterval{0};
  int64_t NumWorkers = 0;
  Duration MetarangeCooldownOnMissing{0};
  Duration MetarangeCooldownOnError{0};
  PresenceCache MetaRangePresenceCache;
  PresenceCache RangePresenceCache;
  PresenceCache ObjectPresenceCache;
  Duration CoolDownOnMissing{0};
  Duration CoolDownOnError{0};
  ::vexmor::mirroring::StorageNamespaceCache StorageNamespaceCache;
  template <typename V>
  void Visit(V& v) {
    v("run_interval", RunInterval);
    v("num_workers", NumWorkers);
    v("metarange_cooldown_on_missing", MetarangeCooldownOnMissing);
    v("metarange_cooldown_on_error", MetarangeCooldownOnError);
    v.Section("metarange_presence_cache", MetaRangePresenceCache);
    v.Section("range_presence_cache", RangePresenceCache);
    v.Section("object_presence_cache", ObjectPresenceCache);
    v("cooldown_on_missing", CoolDownOnMissing);
    v("cooldown_on_error", CoolDownOnError);
    v.Section("storage_namespace_cache", StorageNamespaceCache);
  }
};

struct AuthCache {
  bool Enabled = false;
  int64_t Size = 0;
  Duration TTL{0};
  Duration Jitter{0};
  template <typename V>
  void Visit(V& v) {
    v("enabled", Enabled);
    v("size", Size);
    v("ttl", TTL);
    v("jitter", Jitter);
  }
};

struct AuthAPI {
  std::string Endpoint;
  config::SecureString Token;
  // The longest one call to the auth service may take; must be positive.
  Duration Timeout{0};
  template <typename V>
  void Visit(V& v) {
    v("endpoint", Endpoint);
    v("token", Token);
    v("timeout", Timeout);
  }
};

struct AuthEncrypt {
  config::SecureString SecretKey;
  template <typename V>
  void Visit(V& v) {
    v("secret_key", SecretKey);
  }
};

struct Auth {
  AuthCache Cache;
  std::optional<config::OIDCVerification> OIDC;
  std::optional<config::CookieAuthVerification> Cookie;
  AuthAPI API;
  AuthEncrypt Encrypt;
  template <typename V>
  void Visit(V& v) {
    v.Section("cache", Cache);
    v.Optional("oidc", OIDC);
    v.Optional("cookie", Cookie);
    v.Section("api", API);
    v.Section("encrypt", Encrypt);
  }
};

struct Configuration final : config::AdapterConfig {
  std::string ListenAddress;
  HTTPServer HTTP;
  ::vexmor::mirroring::Stats Stats;
  config::Logging Logging;
  std::string Region;
  std::string OrganizationID;
  std::string OrganizationName;
  config::Database MirrorsDatabase;
  config::Database RefstoreDatabase;
  std::string CloudDomain;
  int64_t ListMirrorsPageSize = 0;
  int64_t ListRepositoriesPageSize = 0;
  CommitSensorConfiguration CommitSensor;
  MirrorsManagerConfiguration MirrorsManager;
  config::Blockstore Blockstore;
  ::vexmor::mirroring::Committed Committed;
  ::vexmor::mirroring::Validator Validator;
  std::string RegionalEndpoint;
  std::map<std::string, std::string> DstEndpoints;
  config::SecureString VexmorAccessKeyID;
  config::SecureString VexmorSecretAccessKey;
  ::vexmor::mirroring::Auth Auth;

  template <typename V>
  void Visit(V& v) {
    v("listen_address", ListenAddress);
    v.Section("http_server", HTTP);
    v.Section("stats", Stats);
    v.Section("logging", Logging);
    v("region", Region);
    v("organization_id", OrganizationID);
    v("organization_name", OrganizationName);
    v.Section("mirrors_database", MirrorsDatabase);
    v.Section("refstore_database", RefstoreDatabase);
    v("cloud_domain", CloudDomain);
    v("list_mirrors_page_size", ListMirrorsPageSize);
    v("list_repositories_page_size", ListRepositoriesPageSize);
    v.Section("commit_sensor", CommitSensor);
    v.Section("mirrors_manager", MirrorsManager);
    v.Section("blockstore", Blockstore);
    v.Section("committed", Committed);
    v.Section("validator", Validator);
    v("regional_endpoint", RegionalEndpoint);
    v("dst_endpoints", DstEndpoints);
    v("vexmor_access_key_id", VexmorAccessKeyID);
    v("vexmor_secret_access_key", VexmorSecretAccessKey);
    v.Section("auth", Auth);
  }

  // Writes the start-up line "Starting mirroring service with configuration" with the settings
  // that matter for operation and the four credentials masked.
  void LogConfiguration(const logging::Logger& logger) const;

  // The storage settings as the adapter factory reads them. This service refuses the Azure and
  // Google Cloud Storage types, and never passes on the pre-signed endpoint or credentials vending.
  Result<block::params::Azure> BlockstoreAzureParams() const override;
  std::string BlockstoreDescription() const override { return ""; }
  Result<block::params::GS> BlockstoreGSParams() const override;
  Result<block::params::Local> BlockstoreLocalParams() const override;
  Result<block::params::S3> BlockstoreS3Params() const override;
  std::string BlockstoreType() const override { return Blockstore.Type; }
  std::optional<std::string> GetDefaultNamespacePrefix() const override { return Blockstore.DefaultNamespacePrefix; }
  std::string ID() const override { return ""; }
  bool IsBackwardsCompatible() const override { return false; }
};

// Registers every default of the configuration (the logging section's included).
void SetConfigDefaults(settings::Loader& loader);

// Caps of the settings that size threads, queues and caches: a value past them is a typo or a
// unit mistake, and taken at its word it would start threads or reserve memory until the process
// is killed.
inline constexpr int64_t kMaxWorkers = 1024;                        // threads of any one pool
inline constexpr int64_t kMaxPageSize = 10'000;                     // entries asked for per page
inline constexpr int64_t kMaxCacheEntries = 20'000'000;             // entries of an in-memory cache
inline constexpr int64_t kMaxMemoryCacheBytes = int64_t{64} << 30;  // 64 GiB of block cache
inline constexpr int64_t kMaxDiskCacheBytes = int64_t{1} << 50;     // 1 PiB of local file cache
inline constexpr int64_t kMaxHeaderBytes = 1 << 20;                 // 1 MiB of request header
inline constexpr int64_t kMaxBodyBytes = int64_t{1} << 30;          // 1 GiB of request body
inline constexpr int64_t kMaxConnections = 1'000'000;
inline constexpr int64_t kMaxLogFileMB = 1 << 20;  // 1 TiB per log file
inline constexpr int64_t kMaxLogFilesKept = 10'000;
inline constexpr int64_t kMaxStoreConnections = 1'000;  // connections of one key-value store's pool
inline constexpr int64_t kMaxStoreAttempts = 100;       // attempts of one key-value request
inline constexpr int64_t kMaxRedisDatabase = 1 << 20;   // logical database numbers of a Redis server

// Checks a decoded configuration as a whole: addresses and URLs that parse, known log level and
// format, positive loop intervals, counts and sizes within the caps above, trusted proxy ranges
// that parse. Every fault is named, by key, in the one error.
Error ValidateConfiguration(const Configuration& cfg);

}  // namespace vexmor::mirroring
