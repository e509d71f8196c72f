#pragma once
// The engine side of the driver: the stored-key layout, opening a database (on disk or in memory)
// and the adapter that carries the engine's own log messages to ours. Internal to the package: it
// includes the engine's headers, which stay out of local.h.

#include <atomic>
#include <chrono>
#include <cstdarg>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>

#include <rocksdb/env.h>
#include <rocksdb/status.h>
#include <rocksdb/utilities/optimistic_transaction_db.h>

#include "pkg/logging/logging.h"
#include "platform/errors/errors.h"

namespace vexmor::kv::local {

// Stored keys are the partition key, "/" and the key. A partition key that itself holds "/" (or a
// zero byte) is escaped first, "\0" -> "\0\0" and "/" -> "\0\1", so that the first "/" of a stored
// key always ends the partition: otherwise partition "a" with key "b/c" and partition "a/b" with
// key "c" would be one stored key, and a scan of "a" would return the entries of "a/b". Partition
// keys without those bytes, which is every partition this system uses, are stored as they are.
std::string PartitionPrefix(std::string_view partition_key);
std::string StoredKey(std::string_view partition_key, std::string_view key);

// An engine status that is not OK, as an error carrying the engine's text.
Error StatusError(const rocksdb::Status& status);

// The same for the failure of an operation on an open store, whose text reaches callers and, from
// there, the answers of the service: every file path in the engine's text is cut to the file's
// name ("While appending to file: 000012.log"), so no client learns where the server keeps its
// data. The whole text goes to the log (Database::Write).
Error OperationError(const rocksdb::Status& status);

// Hands the engine's error and warning messages to a logger of ours; its informational and debug
// messages are dropped. Given a DummyLogger it writes nothing, and because the engine is always
// given one of these, it never writes a log file of its own into the database directory.
class EngineLogger final : public rocksdb::Logger {
 public:
  explicit EngineLogger(logging::Logger logger);

  using rocksdb::Logger::Logv;
  // Messages without a level (the engine's header lines) count as informational.
  void Logv(const char* format, va_list ap) override;
  void Logv(rocksdb::InfoLogLevel level, const char* format, va_list ap) override;

 private:
  logging::Logger logger_;
};

// One open database. The in-memory environment of a "memory:" path belongs to it and is declared
// first, so that it outlives the database that stores its files there.
//
// Writes go through Write, which recovers the database from a failed write (a full disk, say) as
// soon as a write can succeed again. The engine stops taking writes after a failed one and would
// recover by itself only once a poll every few seconds finds a whole write buffer's worth (64 MiB)
// free, which a small volume never has; that recovery is turned off and this one is done instead,
// from the first write that comes at least kRetryInterval after the last attempt.
struct Database {
  ~Database();

  // Runs one write (a put, a delete, a transaction's commit) and returns its status.
  rocksdb::Status Write(const std::function<rocksdb::Status()>& write);

  // Why writes cannot succeed now, as far as the last write showed: none when it succeeded.
  // While writes fail, it first tries the recovery that a write would (at most once every
  // kRetryInterval), so that a store nobody writes to while it is reported unhealthy (taken out
  // of service, say) is healthy again once space returns. The error names no file.
  Error Health();

  std::unique_ptr<rocksdb::Env> env;
  std::unique_ptr<rocksdb::OptimisticTransactionDB> db;
  std::string path;  // for the log lines of a failure and its recovery
  // Set by the engine's error listener when a write of the log failed.
  std::shared_ptr<std::atomic<bool>> log_write_failed = std::make_shared<std::atomic<bool>>(false);

  static constexpr std::chrono::milliseconds kRetryInterval{100};

 private:
  // Keeps an entry in the engine's active write buffer: the engine moves to a new write-ahead log
  // on recovery only when it has something to flush, and a log that failed a write must never be
  // written again (the engine's own checks abort the process on it).
  void KeepWriteBufferNonEmpty();
  void Recover();

  // Writes hold it shared; the recovery holds it alone, so that no write reaches the engine
  // between its recovery and the move to a new log.
  std::shared_mutex write_mu_;
  std::atomic<bool> failing_{false};
  std::chrono::steady_clock::time_point last_attempt_;  // guarded by write_mu_ held alone
  std::atomic<bool> restart_needed_{false};             // set for good, with its log line
  std::atomic<uint64_t> failed_log_{0};                 // the log that failed a write, if any
};

// The engine's own checks, on: every file it reads is verified, and a write-ahead log with a
// damaged record fails the open instead of being cut at the damage, which would silently lose
// every write after it. With `salvage` the log is replayed up to the damage instead (what follows
// it is lost), for an operator who has chosen to start from what can still be read.
void SetIntegrityOptions(rocksdb::Options& options, bool salvage);

// Opens the database of a path: "memory:<name>" in a fresh in-memory environment, anything else
// as a directory. A missing directory (created, with its parents) or one that holds none of the
// engine's files is a new database; one that holds some of them must hold a whole database (its
// file list, every table beside it named there, the log its unwritten entries are in), or it is
// refused as damaged with nothing in it created or deleted. Engine options are its defaults but
// for the logger and the integrity checks; writes go through the write-ahead log, which the
// operating system holds once a write returns, so an acknowledged write survives the process being
// killed. A damaged directory fails with an error naming it, unless `recover` is set: then the
// engine's repair salvages what it can read (every table in the directory, listed or not, and
// the logs), and the loss is logged at warning level.
Result<std::shared_ptr<Database>> OpenDatabase(std::string_view path, const logging::Logger& logger,
                                               bool recover = false);

}  // namespace vexmor::kv::local
