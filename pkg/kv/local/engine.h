#pragma once
// The engine side of the driver: the stored-key layout, opening a database (on disk or in memory)
// and the adapter that carries the engine's own log messages to ours. Internal to the package: it
// includes the engine's headers, which stay out of local.h.

#include <cstdarg>
#include <memory>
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
struct Database {
  ~Database();
  std::unique_ptr<rocksdb::Env> env;
  std::unique_ptr<rocksdb::OptimisticTransactionDB> db;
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
