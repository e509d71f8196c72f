#include "pkg/kv/local/engine.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <filesystem>
#include <limits>
#include <optional>
#include <set>
#include <system_error>
#include <vector>

#include <rocksdb/cache.h>
#include <rocksdb/db.h>
#include <rocksdb/filter_policy.h>
#include <rocksdb/listener.h>
#include <rocksdb/sst_file_reader.h>
#include <rocksdb/table.h>
#include <rocksdb/table_properties.h>
#include <rocksdb/transaction_log.h>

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

// A key no stored key can equal: stored keys begin with a partition key, whose zero bytes are
// always followed by 0 or 1 (see PartitionPrefix), and scans are bounded to one partition.
const std::string kWriteBufferMarker("\0\2", 2);

// The table property in which every table written records the sequence numbers of its entries,
// "<smallest>-<largest>", or "" for a table holding none (the write-buffer marker does not count:
// it never reaches the log and holds nothing). The engine keeps no such range in a table itself,
// only in the file list, which is exactly what is missing for a table the file list does not name.
constexpr std::string_view kSequenceRangeProperty = "vexmor.sequence-range";

class SequenceRangeCollector final : public rocksdb::TablePropertiesCollector {
 public:
  rocksdb::Status AddUserKey(const rocksdb::Slice& key, const rocksdb::Slice&, rocksdb::EntryType,
                             rocksdb::SequenceNumber seq, uint64_t) override {
    if (key == kWriteBufferMarker) return rocksdb::Status::OK();
    smallest_ = std::min(smallest_, seq);
    largest_ = std::max(largest_, seq);
    any_ = true;
    return rocksdb::Status::OK();
  }
  rocksdb::Status Finish(rocksdb::UserCollectedProperties* properties) override {
    (*properties)[std::string(kSequenceRangeProperty)] = any_ ? fmt::format("{}-{}", smallest_, largest_) : "";
    return rocksdb::Status::OK();
  }
  rocksdb::UserCollectedProperties GetReadableProperties() const override { return {}; }
  const char* Name() const override { return "vexmor.SequenceRangeCollector"; }

 private:
  uint64_t smallest_ = std::numeric_limits<uint64_t>::max();
  uint64_t largest_ = 0;
  bool any_ = false;
};

class SequenceRangeCollectorFactory final : public rocksdb::TablePropertiesCollectorFactory {
 public:
  rocksdb::TablePropertiesCollector* CreateTablePropertiesCollector(
      rocksdb::TablePropertiesCollectorFactory::Context) override {
    return new SequenceRangeCollector();
  }
  const char* Name() const override { return "vexmor.SequenceRangeCollectorFactory"; }
};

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

Error OperationError(const rocksdb::Status& status) {
  const std::string text = status.ToString();
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    const bool path_start = text[i] == '/' && (i == 0 || text[i - 1] == ' ' || text[i - 1] == '(');
    if (!path_start) {
      out.push_back(text[i++]);
      continue;
    }
    size_t end = text.find_first_of(" :,)", i);
    if (end == std::string::npos) end = text.size();
    const std::string_view path(text.data() + i, end - i);
    out.append(path.substr(path.rfind('/') + 1));
    i = end;
  }
  return errors::New(std::move(out));
}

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

namespace {

// Turns the engine's own recovery from a full disk off (see Database), and notes when the error
// is a failed write of the log, which leaves that log unusable.
class ManualRecovery final : public rocksdb::EventListener {
 public:
  explicit ManualRecovery(std::shared_ptr<std::atomic<bool>> log_write_failed)
      : log_write_failed_(std::move(log_write_failed)) {}
  void OnErrorRecoveryBegin(rocksdb::BackgroundErrorReason reason, rocksdb::Status, bool* auto_recovery) override {
    if (reason == rocksdb::BackgroundErrorReason::kWriteCallback) log_write_failed_->store(true);
    *auto_recovery = false;
  }

 private:
  std::shared_ptr<std::atomic<bool>> log_write_failed_;
};

bool WriteFailed(const rocksdb::Status& status) {
  // Busy and TryAgain are lost conditions of a transaction: nothing is wrong with the database.
  return !status.ok() && !status.IsBusy() && !status.IsTryAgain();
}

uint64_t CurrentLogNumber(rocksdb::DB& db) {
  std::unique_ptr<rocksdb::LogFile> current;
  if (!db.GetCurrentWalFile(&current).ok() || current == nullptr) return 0;
  return current->LogNumber();
}

}  // namespace

rocksdb::Status Database::Write(const std::function<rocksdb::Status()>& write) {
  if (failing_.load(std::memory_order_acquire)) Recover();
  std::shared_lock lock(write_mu_);
  if (!failing_.load(std::memory_order_acquire)) KeepWriteBufferNonEmpty();
  rocksdb::Status status = write();
  if (!WriteFailed(status)) return status;
  if (log_write_failed->exchange(false)) failed_log_.store(CurrentLogNumber(*db));
  if (!failing_.exchange(true)) {
    // Reported even when the store's own logging is off: the operator has to free space or fix
    // the volume. The engine's text names the file; callers get it without the path.
    logging::ContextUnavailable()
        .WithFields({{"store", "local"}, {"path", path}, {"error", status.ToString()}})
        .Error("Local database cannot write; writes are retried until they succeed");
  }
  return status;
}

void Database::KeepWriteBufferNonEmpty() {
  uint64_t entries = 0;
  if (db->GetIntProperty(rocksdb::DB::Properties::kNumEntriesActiveMemTable, &entries) && entries > 0) return;
  // Held in the write buffer only: it never reaches the log, and a tombstone of a key that no
  // scan covers changes nothing anyone reads.
  rocksdb::WriteOptions options;
  options.disableWAL = true;
  (void)db->Delete(options, kWriteBufferMarker);
}

void Database::Recover() {
  std::unique_lock lock(write_mu_);
  if (!failing_.load()) return;
  const auto now = std::chrono::steady_clock::now();
  if (now - last_attempt_ < kRetryInterval) return;
  last_attempt_ = now;
  // The engine moves to a new log on recovery only when its active write buffer holds something
  // to flush. A log that failed a write and is still the current one must be left that way; a
  // write that failed just as it started a new, empty buffer leaves no way to, short of opening
  // the database again.
  const uint64_t failed_log = failed_log_.load();
  if (failed_log != 0 && CurrentLogNumber(*db) == failed_log) {
    uint64_t entries = 0;
    if (!db->GetIntProperty(rocksdb::DB::Properties::kNumEntriesActiveMemTable, &entries) || entries == 0) {
      if (!restart_needed_.exchange(true)) {
        logging::ContextUnavailable()
            .WithFields({{"store", "local"}, {"path", path}})
            .Error("Local database cannot recover from its failed write until the service restarts");
      }
      return;
    }
  }
  if (!db->GetBaseDB()->Resume().ok()) return;
  failed_log_.store(0);
  failing_.store(false, std::memory_order_release);
  logging::ContextUnavailable().WithFields({{"store", "local"}, {"path", path}}).Warn("Local database writes again");
}

Error Database::Health() {
  if (!failing_.load(std::memory_order_acquire)) return {};
  Recover();
  if (!failing_.load(std::memory_order_acquire)) return {};
  if (restart_needed_.load()) return errors::New("local database cannot write until the service restarts");
  return errors::New("local database cannot write");
}

Database::~Database() {
  // On a clean close the log's content moves into table files, whose every block is checked on
  // the next open; the log is then only ever needed after a crash.
  if (db && env == nullptr) (void)db->Flush(rocksdb::FlushOptions());
}

namespace {

namespace fs = std::filesystem;

Error DamagedError(const std::string& dir, std::string_view damage) {
  return errors::Errorf(
      "local database {} is damaged ({}); set its recover_damaged setting to start from what "
      "can still be read, losing the rest",
      dir, damage);
}

// The engine's numbered files that hold entries: write-ahead logs ("000012.log") and tables
// ("000009.sst"; ".ldb" from older engines).
struct NumberedFile {
  uint64_t number = 0;
  std::string name;
};

std::optional<uint64_t> FileNumber(std::string_view name, std::string_view ext) {
  if (!name.ends_with(ext) || name.size() == ext.size()) return std::nullopt;
  uint64_t number = 0;
  const std::string_view digits = name.substr(0, name.size() - ext.size());
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), number);
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return number;
}

std::optional<uint64_t> TableNumber(std::string_view name) {
  if (auto number = FileNumber(name, ".sst")) return number;
  return FileNumber(name, ".ldb");
}

// What a database directory holds, read before the engine is let near it.
struct Listing {
  bool current = false;   // CURRENT, which names the file list (MANIFEST-...) in use
  bool manifest = false;  // a MANIFEST-... file
  bool lock = false;      // LOCK, left by every open
  std::vector<NumberedFile> logs;
  std::vector<NumberedFile> tables;

  // Anything the engine reads entries or the list of its files from. Without any of it there is
  // nothing to lose, whatever else the directory holds (an empty volume's lost+found, say).
  bool HoldsDatabase() const { return current || manifest || !logs.empty() || !tables.empty(); }
};

Result<Listing> ListDirectory(const std::string& dir) {
  Listing listing;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name == "CURRENT") {
      listing.current = true;
    } else if (name == "LOCK") {
      listing.lock = true;
    } else if (name.starts_with("MANIFEST-")) {
      listing.manifest = true;
    } else if (auto log = FileNumber(name, ".log")) {
      listing.logs.push_back({*log, name});
    } else if (auto table = TableNumber(name)) {
      listing.tables.push_back({*table, name});
    }
  }
  if (ec) return Fail(errors::Errorf("read database directory {}: {}", dir, ec.message()));
  return listing;
}

// Sequence numbers from smallest to largest, both included; empty when smallest > largest.
struct SequenceRange {
  uint64_t smallest = 1;
  uint64_t largest = 0;
};

// The entries the logs still to be replayed hold, as an open database (read-only included) knows
// them: from the first entry of the oldest non-empty log it needs to the last entry it has.
Result<SequenceRange> LoggedSequences(rocksdb::DB& db, uint64_t first_log) {
  rocksdb::VectorLogPtr logs;
  if (auto status = db.GetSortedWalFiles(logs); !status.ok()) return Fail(StatusError(status));
  SequenceRange range;
  range.smallest = std::numeric_limits<uint64_t>::max();
  for (const auto& log : logs) {
    if (log->Type() == rocksdb::kAliveLogFile && log->LogNumber() >= first_log && log->SizeFileBytes() > 0) {
      range.smallest = std::min(range.smallest, log->StartSequence());
    }
  }
  range.largest = db.GetLatestSequenceNumber();
  return range;
}

// Whether a table the file list does not name holds nothing but entries of the logs that will be
// replayed: the output of a flush that a crash cut short before the file list named it, which the
// engine deletes on its next open and writes again from the same logs. A table that does not
// record the range of its entries (one written before tables recorded it, or by another program),
// cannot be read, or holds an entry outside the logs' range is not, and neither is the output of
// a compaction cut short, whose entries were in tables, not logs: whether its input tables are all
// still there cannot be read from it.
bool HoldsOnlyLoggedEntries(const rocksdb::Options& options, const fs::path& table, const SequenceRange& logged) {
  rocksdb::SstFileReader reader(options);
  if (!reader.Open(table.string()).ok()) return false;
  const auto properties = reader.GetTableProperties();
  if (properties == nullptr) return false;
  const auto recorded = properties->user_collected_properties.find(std::string(kSequenceRangeProperty));
  if (recorded == properties->user_collected_properties.end()) return false;
  const std::string_view text = recorded->second;
  if (text.empty()) return true;  // nothing but the write-buffer marker
  const size_t dash = text.find('-');
  if (dash == std::string_view::npos) return false;
  SequenceRange range;
  const auto smallest = std::from_chars(text.data(), text.data() + dash, range.smallest);
  const auto largest = std::from_chars(text.data() + dash + 1, text.data() + text.size(), range.largest);
  if (smallest.ec != std::errc() || smallest.ptr != text.data() + dash || largest.ec != std::errc() ||
      largest.ptr != text.data() + text.size()) {
    return false;
  }
  return range.smallest <= range.largest && logged.smallest <= range.smallest && range.largest <= logged.largest;
}

// Whether the files of an existing directory make up a whole database, judged without changing
// any of them: the engine, opened read-write, treats a missing CURRENT as a new database and
// deletes every table its file list does not name, and replays whatever logs it finds without
// knowing which are missing. So a directory that lost CURRENT, a truncated file list that no
// longer names the tables beside it, or a log deleted after the process was killed would all
// open as an empty or shorter store, the rest deleted for good. A table the file list does not
// name is also what a crash during a flush leaves, which the engine rightly drops: it holds only
// entries of logs that are still there. The tables a truncated file list lost hold entries whose
// logs are gone, and are damage. Returns the damage found, if any.
Result<std::optional<std::string>> FindDamage(rocksdb::Options options, const std::string& dir,
                                              const Listing& listing) {
  if (!listing.current) return std::optional<std::string>("its CURRENT file is missing");
  SetIntegrityOptions(options, /*salvage=*/false);
  options.create_if_missing = false;
  rocksdb::DB* raw = nullptr;
  // A read-only open writes nothing: no file is created, replaced or deleted.
  const rocksdb::Status status = rocksdb::DB::OpenForReadOnly(options, dir, &raw);
  if (status.IsCorruption() || status.IsNotFound() || status.IsPathNotFound()) {
    return std::optional<std::string>(status.ToString());
  }
  if (!status.ok()) return Fail(StatusError(status));
  std::unique_ptr<rocksdb::DB> db(raw);
  // Entries not yet in tables are in the logs from this number on, and the log being written
  // (or last written) is always one of them: a clean close leaves it behind, empty.
  uint64_t first_log = 0;
  if (!db->GetIntProperty(rocksdb::DB::Properties::kMinLogNumberToKeep, &first_log)) {
    return Fail(errors::Errorf("local database {}: the engine does not say which logs it needs", dir));
  }
  std::vector<rocksdb::LiveFileMetaData> live;
  db->GetLiveFilesMetaData(&live);
  std::set<uint64_t> live_tables;
  for (const auto& file : live) {
    const std::string_view name = std::string_view(file.name).substr(file.name.rfind('/') + 1);
    if (auto number = TableNumber(name)) {
      live_tables.insert(*number);
    }
  }
  std::optional<SequenceRange> logged;
  for (const auto& table : listing.tables) {
    if (live_tables.contains(table.number)) continue;
    if (!logged) {
      auto range = LoggedSequences(*db, first_log);
      if (!range) return Fail(range.error());
      logged = *range;
    }
    if (!HoldsOnlyLoggedEntries(options, fs::path(dir) / table.name, *logged)) {
      return std::optional<std::string>(
          fmt::format("table file {} is not in its file list and holds entries its logs do not", table.name));
    }
  }
  const bool has_log = std::any_of(listing.logs.begin(), listing.logs.end(),
                                   [&](const NumberedFile& log) { return log.number >= first_log; });
  if (!has_log) {
    return std::optional<std::string>(fmt::format("its write-ahead log (number {} or later) is missing", first_log));
  }
  return std::optional<std::string>();
}

// Holds the directory's LOCK while it is inspected, as the engine does while it is open, so that
// a database another process is writing is reported as locked rather than judged half-written.
class DirectoryLock {
 public:
  ~DirectoryLock() {
    if (lock_ != nullptr) (void)rocksdb::Env::Default()->UnlockFile(lock_);
  }
  rocksdb::Status Take(const std::string& dir) { return rocksdb::Env::Default()->LockFile(dir + "/LOCK", &lock_); }

 private:
  rocksdb::FileLock* lock_ = nullptr;
};

// The engine replays every log from the first one it needs, but when they hold no entry it never
// marks them done, so each open of a store that got no writes would leave one more empty log
// behind. An empty log older than the one being written is of no use to anyone.
void RemoveEmptyOldLogs(rocksdb::DB& db, const std::string& dir) {
  std::unique_ptr<rocksdb::LogFile> current;
  if (!db.GetCurrentWalFile(&current).ok() || current == nullptr) return;
  auto listing = ListDirectory(dir);
  if (!listing) return;
  for (const auto& log : listing->logs) {
    std::error_code ec;
    if (log.number < current->LogNumber() && fs::file_size(fs::path(dir) / log.name, ec) == 0 && !ec) {
      fs::remove(fs::path(dir) / log.name, ec);
    }
  }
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

void LogRepair(const std::string& dir, std::string_view damage) {
  // The operator asked for this, so it is reported even when the store's own logging is off.
  logging::ContextUnavailable()
      .WithFields({{"store", "local"}, {"path", dir}, {"damage", damage}})
      .Warn("Repairing damaged local database: entries that cannot be read are lost");
}

Result<std::shared_ptr<Database>> Repair(const rocksdb::Options& options, const std::string& dir,
                                         std::shared_ptr<Database> database) {
  if (auto repaired = rocksdb::RepairDB(dir, options); !repaired.ok()) {
    return Fail(DamagedError(dir, repaired.ToString()));
  }
  const rocksdb::Status status = OpenChecked(options, dir, /*salvage=*/true, *database);
  if (!status.ok()) return Fail(DamagedError(dir, status.ToString()));
  return database;
}

// Opens a directory on disk. Only a missing directory, or one without any of the engine's files,
// is a new database; one that holds some of them must hold a whole database, or it is refused
// and left exactly as it was.
Result<std::shared_ptr<Database>> OpenDirectory(rocksdb::Options options, const std::string& dir, bool recover,
                                                std::shared_ptr<Database> database) {
  std::error_code ec;
  const bool exists = fs::exists(dir, ec);
  if (ec) return Fail(errors::Errorf("open database directory {}: {}", dir, ec.message()));
  std::optional<Listing> listing;
  if (exists) {
    auto listed = ListDirectory(dir);
    if (!listed) return Fail(listed.error());
    listing = *std::move(listed);
  } else if (fs::create_directories(dir, ec); ec) {
    return Fail(errors::Errorf("create database directory {}: {}", dir, ec.message()));
  }
  const bool existing = listing && listing->HoldsDatabase();
  options.create_if_missing = !existing;
  if (existing) {
    std::optional<std::string> damage;
    {
      DirectoryLock lock;
      // A directory with a database but no LOCK is damaged anyway; the lock is not created for it.
      if (listing->lock) {
        if (auto status = lock.Take(dir); !status.ok()) return Fail(StatusError(status));
      }
      auto found = FindDamage(options, dir, *listing);
      if (!found) return Fail(found.error());
      damage = *std::move(found);
    }
    if (damage) {
      if (!recover) return Fail(DamagedError(dir, *damage));
      LogRepair(dir, *damage);
      return Repair(options, dir, std::move(database));
    }
  }
  rocksdb::Status status = OpenChecked(options, dir, /*salvage=*/false, *database);
  if (!status.ok()) {
    if (!status.IsCorruption()) return Fail(StatusError(status));
    if (!recover) return Fail(DamagedError(dir, status.ToString()));
    LogRepair(dir, status.ToString());
    // A damaged log is replayed up to the damage; damaged tables need the engine's repair, which
    // keeps what it can read of them.
    status = OpenChecked(options, dir, /*salvage=*/true, *database);
    if (status.IsCorruption()) return Repair(options, dir, std::move(database));
    if (!status.ok()) return Fail(DamagedError(dir, status.ToString()));
  }
  RemoveEmptyOldLogs(*database->db, dir);
  return database;
}

}  // namespace

namespace {

// Room for the values of recent point reads (see SetPointReadOptions).
constexpr size_t kRowCacheBytes = 8 << 20;

// Point reads are most of what the store serves: every authenticated request reads its caller's
// credential, user and policies by key. A read that finds its key in the row cache skips the
// table look-up (the table cache, the index block, the data block from the block cache, the search
// inside it); the cache holds what the tables hold, keyed by table file, so it can never serve a
// value that a later write replaced. Bloom filters let a read pass over every table that cannot
// hold its key, of which there are several once a few write buffers were flushed, and the hash
// index of each data block finds a key in it without a binary search. Tables written before keep
// their layout and are read as before.
void SetPointReadOptions(rocksdb::Options& options) {
  rocksdb::BlockBasedTableOptions table;
  table.filter_policy.reset(rocksdb::NewBloomFilterPolicy(10));
  table.data_block_index_type = rocksdb::BlockBasedTableOptions::kDataBlockBinaryAndHash;
  options.table_factory.reset(rocksdb::NewBlockBasedTableFactory(table));
  options.row_cache = rocksdb::NewLRUCache(kRowCacheBytes);
}

}  // namespace

Result<std::shared_ptr<Database>> OpenDatabase(std::string_view path, const logging::Logger& logger, bool recover) {
  auto database = std::make_shared<Database>();
  database->path = std::string(path);
  rocksdb::Options options;
  SetPointReadOptions(options);
  options.listeners.push_back(std::make_shared<ManualRecovery>(database->log_write_failed));
  options.table_properties_collector_factories.push_back(std::make_shared<SequenceRangeCollectorFactory>());
  options.info_log = std::make_shared<EngineLogger>(logger);
  options.info_log_level = rocksdb::InfoLogLevel::WARN_LEVEL;
  if (!path.starts_with(kMemoryPrefix)) return OpenDirectory(std::move(options), std::string(path), recover, database);
  // Every memory: database has an environment of its own, so names never share files.
  database->env.reset(rocksdb::NewMemEnv(rocksdb::Env::Default()));
  options.env = database->env.get();
  options.create_if_missing = true;
  const std::string dir = "/vexmor-memory-db";
  // The engine reads the directory before it would create it; make it first so that opening a
  // new memory database logs no error.
  if (auto status = database->env->CreateDirIfMissing(dir); !status.ok()) return Fail(StatusError(status));
  if (auto status = OpenChecked(options, dir, /*salvage=*/false, *database); !status.ok()) {
    return Fail(StatusError(status));
  }
  return database;
}

}  // namespace vexmor::kv::local
