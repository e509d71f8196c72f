#include "pkg/kv/local/engine.h"

#include <cstdio>
#include <filesystem>
#include <system_error>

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

Result<std::shared_ptr<Database>> OpenDatabase(std::string_view path, const logging::Logger& logger) {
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
  rocksdb::OptimisticTransactionDB* db = nullptr;
  const rocksdb::Status status = rocksdb::OptimisticTransactionDB::Open(options, dir, &db);
  if (!status.ok()) return Fail(StatusError(status));
  database->db.reset(db);
  return database;
}

}  // namespace vexmor::kv::local
