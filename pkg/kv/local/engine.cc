#include "pkg/kv/local/engine.h"

#include <cstdio>
#include <filesystem>
#include <system_error>
#include <vector>

#include "pkg/kv/local/local.h"

namespace vexmor::kv::local {

namespace {

bool NeedsEscape(std::string_view partition_key) {
  return partition_key.find_first_of(std::string_view("/\0", 2)) != std::string_view::npos;
}

void AppendPartition(std::string& out, std::string_view partition_key) {
  if (!NeedsEscape(partition_key)) {
    out.append(partition_key);
    return;
  }
  for (char c : partition_key) {
    if (c == '\0') {
      out.append(std::string_view("\0\0", 2));
    } else if (c == '/') {
      out.append(std::string_view("\0\1", 2));
    } else {
      out.push_back(c);
    }
  }
}

}  // namespace

std::string PartitionPrefix(std::string_view partition_key) {
  std::string out;
  out.reserve(partition_key.size() + 1);
  AppendPartition(out, partition_key);
  out.push_back('/');
  return out;
}

std::string StoredKey(std::string_view partition_key, std::string_view key) {
  std::string out;
  out.reserve(partition_key.size() + 1 + key.size());
  AppendPartition(out, partition_key);
  out.push_back('/');
  out.append(key);
  return out;
}

Error StatusError(const rocksdb::Status& status) { return errors::New(status.ToString()); }

EngineLogger::EngineLogger(logging::Logger logger)
    : rocksdb::Logger(rocksdb::InfoLogLevel::WARN_LEVEL), logger_(std::move(logger)) {}

void EngineLogger::Logv(const char*, va_list) {}

void EngineLogger::Logv(rocksdb::InfoLogLevel level, const char* format, va_list ap) {
  if (level < rocksdb::InfoLogLevel::WARN_LEVEL || level == rocksdb::InfoLogLevel::HEADER_LEVEL) return;
  char buf[1024];
  va_list copy;
  va_copy(copy, ap);
  const int n = std::vsnprintf(buf, sizeof buf, format, copy);
  va_end(copy);
  std::string message;
  if (n < 0) {
    message = format;
  } else if (static_cast<size_t>(n) < sizeof buf) {
    message.assign(buf, static_cast<size_t>(n));
  } else {
    message.resize(static_cast<size_t>(n) + 1);
    std::vsnprintf(message.data(), message.size(), format, ap);
    message.resize(static_cast<size_t>(n));
  }
  if (level == rocksdb::InfoLogLevel::WARN_LEVEL) {
    logger_.Warn(message);
  } else {
    logger_.Error(message);
  }
}

void SetIntegrityOptions(rocksdb::Options& options, bool salvage) {
  options.paranoid_checks = true;
  options.skip_checking_sst_file_sizes_on_db_open = false;
  options.wal_recovery_mode =
      salvage ? rocksdb::WALRecoveryMode::kPointInTimeRecovery : rocksdb::WALRecoveryMode::kAbsoluteConsistency;
}

Database::~Database() {
  // On a clean close the log's content moves into table files, whose every block is checked on
  // the next open; the log is then only ever needed after a crash.
  if (db && env == nullptr) (void)db->Flush(rocksdb::FlushOptions());
}

namespace {

Error DamagedError(const std::string& dir, const rocksdb::Status& status) {
  return errors::Errorf(
      "local database {} is damaged ({}); set its recover_damaged setting to start from what "
      "can still be read, losing the rest",
      dir, status.ToString());
}

// Opens the directory and reads every table file once: opening checks the log and the file list,
// table contents only when asked for, and a store that starts must be one that reads back whole.
constexpr uint32_t kLockBuckets = 16 * 1024;

rocksdb::Status OpenChecked(rocksdb::Options options, const std::string& dir, bool salvage, Database& database) {
  SetIntegrityOptions(options, salvage);
  // The engine's default of a million commit-validation lock buckets is about 60 MB per database,
  // all of it allocated at open. The buckets only spread the keys of transactions that validate at
  // the same moment, of which this service has a handful; a collision merely serialises two
  // validations.
  rocksdb::OptimisticTransactionDBOptions occ_options;
  occ_options.occ_lock_buckets = kLockBuckets;
  const std::vector<rocksdb::ColumnFamilyDescriptor> families{
      {rocksdb::kDefaultColumnFamilyName, rocksdb::ColumnFamilyOptions(options)}};
  std::vector<rocksdb::ColumnFamilyHandle*> handles;
  rocksdb::OptimisticTransactionDB* db = nullptr;
  rocksdb::Status status =
      rocksdb::OptimisticTransactionDB::Open(rocksdb::DBOptions(options), occ_options, dir, families, &handles, &db);
  if (!status.ok()) return status;
  // The database keeps a handle of its default family of its own; this one is only the caller's.
  for (rocksdb::ColumnFamilyHandle* handle : handles) delete handle;
  database.db.reset(db);
  status = database.db->VerifyChecksum(rocksdb::ReadOptions());
  if (!status.ok()) database.db.reset();
  return status;
}

}  // namespace

Result<std::shared_ptr<Database>> OpenDatabase(std::string_view path, const logging::Logger& logger, bool recover) {
  auto database = std::make_shared<Database>();
  rocksdb::Options options;
  options.create_if_missing = true;
  options.info_log = std::make_shared<EngineLogger>(logger);
  options.info_log_level = rocksdb::InfoLogLevel::WARN_LEVEL;
  std::string dir(path);
  if (path.starts_with(kMemoryPrefix)) {
    // Every memory: database has an environment of its own, so names never share files.
    database->env.reset(rocksdb::NewMemEnv(rocksdb::Env::Default()));
    options.env = database->env.get();
    dir = "/vexmor-memory-db";
    // The engine reads the directory before it would create it; make it first so that opening a
    // new memory database logs no error.
    if (auto status = database->env->CreateDirIfMissing(dir); !status.ok()) return Fail(StatusError(status));
  } else {
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) return Fail(errors::Errorf("create database directory {}: {}", dir, ec.message()));
  }
  rocksdb::Status status = OpenChecked(options, dir, /*salvage=*/false, *database);
  if (status.ok()) return database;
  if (!status.IsCorruption()) return Fail(StatusError(status));
  if (!recover) return Fail(DamagedError(dir, status));
  // The operator asked for this, so it is reported even when the store's own logging is off.
  logging::ContextUnavailable()
      .WithFields({{"store", "local"}, {"path", dir}, {"damage", status.ToString()}})
      .Warn("Repairing damaged local database: entries that cannot be read are lost");
  // A damaged log is replayed up to the damage; damaged tables need the engine's repair, which
  // keeps what it can read of them.
  status = OpenChecked(options, dir, /*salvage=*/true, *database);
  if (status.IsCorruption()) {
    if (auto repaired = rocksdb::RepairDB(dir, options); !repaired.ok()) return Fail(DamagedError(dir, repaired));
    status = OpenChecked(options, dir, /*salvage=*/true, *database);
  }
  if (!status.ok()) return Fail(DamagedError(dir, status));
  return database;
}

}  // namespace vexmor::kv::local
