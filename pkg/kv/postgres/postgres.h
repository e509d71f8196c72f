#pragma once
// The PostgreSQL key-value driver, registered as "postgres": every partition lives in one table
// hash-partitioned by partition key, so the layout below binds every program that shares the
// database. Opening a store connects a pool, creates the table, its partitions and a readable view
// under a session advisory lock (concurrent start-ups run their set-up one after the other), and
// optionally exports the pool's statistics. Every store operation is one parameterised statement on
// a pooled connection; no value is ever spliced into SQL text, and the configurable table name is
// quoted as an identifier. The driver writes no log lines.
//
// The client library stays behind this header: nothing here pulls in its headers.

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/kv/driver.h"
#include "pkg/kv/kvparams/kvparams.h"
#include "pkg/kv/store.h"

namespace vexmor::kv::postgres {

inline constexpr std::string_view kDriverName = "postgres";
inline constexpr std::string_view kDefaultTableName = "kv";
// The connection's run-time parameter that names the table; it is not sent to the server.
inline constexpr std::string_view kTableParameter = "vexmorkv_table";
inline constexpr int kDefaultPartitionsAmount = 100;

// The driver's resolved parameters.
struct Params {
  std::string TableName{kDefaultTableName};
  std::string SanitizedTableName{};
  int PartitionsAmount = kDefaultPartitionsAmount;
  int ScanPageSize = kvparams::kDefaultPostgresScanPageSize;
  bool Metrics = false;
};

// A connection string split into what the client library understands and the run-time parameters
// it does not know.
struct ConnConfig {
  // The connection string with the run-time parameters removed, in its original form (URL or
  // key=value).
  std::string conninfo{};
  std::map<std::string, std::string, std::less<>> runtime_params{};
  // When run-time parameters other than the table name are given: the server options that set
  // them (after any options of the connection string), to be given with the connection string.
  std::string options{};
};

// Accepts the URL ("postgres://..." or "postgresql://...") and key=value forms of the client
// library. A parse failure fails with ErrDriverConfiguration; the message never shows a password.
Result<ConnConfig> ParseConnectionString(std::string_view connection_string);

// Quotes text as an SQL identifier: NUL bytes dropped, double quotes doubled, the whole in double
// quotes.
std::string SanitizeIdentifier(std::string_view name);

Params parseStoreConfig(const std::map<std::string, std::string, std::less<>>& runtime_params,
                        const kvparams::Postgres& settings);

// The advisory-lock key for a name: FNV-1a (32 bits) of its bytes, in decimal.
Result<std::string> generateAdvisoryLockID(std::string_view name);

// "<table>_0" .. "<table>_<count-1>", unquoted.
std::vector<std::string> getTablePartitions(std::string_view table_name, int count);

class Driver final : public kv::Driver {
 public:
  // Fails with "missing postgres settings: driver configuration" without a `postgres` section,
  // ErrConnectFailed when the server cannot be reached and ErrSetupFailed when the table cannot be
  // created. With metrics on, a second store on the same table fails to register its collector.
  Result<std::shared_ptr<kv::Store>> Open(const Context& ctx, const kvparams::Config& config) override;
};

// Registers the driver under "postgres"; main calls it once at start-up.
void RegisterDriver(DriverRegistry& registry = DefaultDrivers());

}  // namespace vexmor::kv::postgres
