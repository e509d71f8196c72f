/*
 * Turns the database section of the configuration into the plain settings structs that the store
 * drivers take. `NewConfig` copies the sections that are present, whatever `type` says, and stops
 * at the first one it has to refuse. The path of a local database goes through `ExpandHomeDir`,
 * which asks `HomeDir` for the directory. The Postgres and Redis helpers after it work on the
 * finished structs: `NewConfig` leaves unset numbers as they are, so a zero only becomes a default
 * when a helper is called.
 */
#include "pkg/kv/kvparams/kvparams.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

#include "platform/fspath/fspath.h"

namespace vexmor::kv::kvparams {

namespace {

// HOME wins when it is set and not empty; otherwise the account database is asked for the real
// user id. Fails when neither gives a non-empty directory.
Result<std::string> HomeDir() {
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') return std::string(home);
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf returns -1 when the system states no limit, so a fixed size stands in for it.
  std::vector<char> buf(size > 0 ? static_cast<size_t>(size) : 16384);
  passwd pw{};
  passwd* found = nullptr;
  // getpwuid_r also returns 0 when the user has no entry, and only `found` staying null tells that
  // apart from success.
  if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr && pw.pw_dir != nullptr &&
      *pw.pw_dir != '\0') {
    // `pw_dir` points into `buf`, so it must be copied out before the function returns.
    return std::string(pw.pw_dir);
  }
  return Fail(errors::New("cannot find the home directory"));
}

}  // namespace

Result<std::string> ExpandHomeDir(const std::string& path) {
  if (path.empty() || path.front() != '~') return path;
  // Only a separator may follow "~". In "~bob/db" the second character is 'b', so the path is
  // refused and not taken as a name below the current user's home.
  if (path.size() > 1 && path[1] != '/' && path[1] != '\\') {
    return Fail(errors::New("cannot expand user-specific home dir"));
  }
  auto home = HomeDir();
  if (!home) return home;
  // Drops "~" and the separator: "~/kv" leaves "kv". The `min` is for a bare "~", whose length of
  // 1 would make substr(2) throw; the slash then left at the end goes away in the cleaning.
  return fspath::CleanPath(*home + "/" + path.substr(std::min<size_t>(path.size(), 2)));
}

Result<Config> NewConfig(const config::Database& database) {
  Config out;
  out.type = database.Type;
  if (const auto& local = database.Local) {
    // Runs for any `type`, so a bad local path fails the configuration of a Postgres store too.
    auto path = ExpandHomeDir(local->Path);
    if (!path) return Fail(errors::Wrapf(path.error(), "parse database local path '{}'", local->Path));
    out.local = Local{.path = *std::move(path),
                      .sync_writes = local->SyncWrites,
                      .prefetch_size = static_cast<int>(local->PrefetchSize),
                      .enable_logging = local->EnableLogging,
                      .recover_damaged = local->RecoverDamaged};
  }
  if (const auto& pg = database.Postgres) {
    // `SecureValue` takes the secret out of its wrapper; from here on `Config` holds it as an
    // ordinary string.
    out.postgres = Postgres{.connection_string = pg->ConnectionString.SecureValue(),
                            .max_open_connections = pg->MaxOpenConnections,
                            .max_idle_connections = pg->MaxIdleConnections,
                            .connection_max_lifetime = pg->ConnectionMaxLifetime,
                            .scan_page_size = static_cast<int>(pg->ScanPageSize),
                            .metrics = pg->Metrics};
  }
  if (const auto& d = database.DynamoDB) {
    out.dynamodb =
        DynamoDB{.table_name = d->TableName,
                 .scan_limit = d->ScanLimit,
                 .max_attempts = static_cast<int>(d->MaxAttempts),
                 .endpoint = d->Endpoint,
                 .aws_region = d->AwsRegion,
                 .aws_profile = d->AwsProfile,
                 .aws_access_key_id = d->AwsAccessKeyID.SecureValue(),
                 .aws_secret_access_key = d->AwsSecretAccessKey.SecureValue(),
                 .health_check_interval = d->HealthCheckInterval,
                 .max_connections_per_host = static_cast<int>(d->MaxConnections),
                 .credentials_cache_expiry_window = d->CredentialsCacheExpiryWindow,
                 .credentials_cache_expiry_window_jitter_fraction = d->CredentialsCacheExpiryWindowJitterFraction};
  }
  if (const auto& c = database.CosmosDB) {
    // Checked before the struct is built, and wrapped so that callers can still match
    // `ErrBadConfiguration`.
    if (c->Autoscale && c->Throughput == 0) {
      return Fail(errors::Wrap(ErrBadConfiguration, "enabling autoscale requires setting the throughput param"));
    }
    // The last two fields have no counterpart read from the configuration: each store configured
    // here gets a null client and strong consistency.
    out.cosmosdb = CosmosDB{.key = c->Key.SecureValue(),
                            .endpoint = c->Endpoint,
                            .database = c->Database,
                            .container = c->Container,
                            .throughput = c->Throughput,
                            .autoscale = c->Autoscale,
                            .client = nullptr,
                            .strong_consistency = true};
  }
  if (const auto& r = database.Redis) {
    out.redis = Redis{.endpoint = r->Endpoint,
                      .username = r->Username,
                      .password = r->Password.SecureValue(),
                      .database = static_cast<int>(r->Database),
                      .pool_size = static_cast<int>(r->PoolSize),
                      .min_idle_conns = static_cast<int>(r->MinIdleConns),
                      .dial_timeout = r->DialTimeout,
                      .read_timeout = r->ReadTimeout,
                      .write_timeout = r->WriteTimeout,
                      .namespace_ = r->Namespace,
                      .enable_tls = r->EnableTLS,
                      .cluster_mode = r->ClusterMode,
                      .tls_skip_verify = r->TLSSkipVerify,
                      .batch_size = static_cast<int>(r->BatchSize),
                      .max_batch_size = static_cast<int>(r->MaxBatchSize)};
  }
  return out;
}

int PostgresScanPageSize(const Postgres& settings) {
  return settings.scan_page_size > 0 ? settings.scan_page_size : kDefaultPostgresScanPageSize;
}

int RedisMaxBatchSize(const Redis& settings) {
  return settings.max_batch_size > 0 ? settings.max_batch_size : kDefaultRedisBatchSize;
}

// The cap applies to the default as well: unset with a maximum of 300 gives 300. A maximum of zero
// or less counts as unset, so 5000 with -1 gives 1000.
int RedisBatchSize(const Redis& settings) {
  const int size = settings.batch_size > 0 ? settings.batch_size : kDefaultRedisBatchSize;
  return std::min(size, RedisMaxBatchSize(settings));
}

// Trims the ends only; whitespace inside the namespace stays. " app " has first 1 and last 3,
// giving "app" and then "app:". A namespace that already ends in ':' gets no second one.
std::string RedisKeyPrefix(const Redis& settings) {
  const auto& ns = settings.namespace_;
  const size_t first = ns.find_first_not_of(" \t\n\r\v\f");
  // Leaving here for an empty or blank namespace also guarantees that `prefix.back()` below has a
  // character to read.
  if (first == std::string::npos) return {};
  const size_t last = ns.find_last_not_of(" \t\n\r\v\f");
  std::string prefix = ns.substr(first, last - first + 1);
  if (prefix.back() != ':') prefix.push_back(':');
  return prefix;
}

}  // namespace vexmor::kv::kvparams
