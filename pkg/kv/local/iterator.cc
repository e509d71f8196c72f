#include <chrono>

#include "pkg/kv/local/store.h"

namespace vexmor::kv::local {

EntriesIterator::EntriesIterator(std::shared_ptr<Database> database, std::unique_ptr<rocksdb::Iterator> iter,
                                 std::unique_ptr<ScanBound> upper_bound, std::string partition_key, std::string prefix,
                                 std::string start, logging::Logger logger, bool log_enabled)
    : database_(std::move(database)),
      upper_bound_(std::move(upper_bound)),
      iter_(std::move(iter)),
      partition_key_(std::move(partition_key)),
      prefix_(std::move(prefix)),
      start_(std::move(start)),
      logger_(std::move(logger)),
      log_enabled_(log_enabled) {}

bool EntriesIterator::Next() {
  if (err_) return false;
  // The step's duration is only ever logged at trace level; reading the clock on every step of a
  // scan costs more than the step itself when nothing would log it.
  const bool tracing = log_enabled_ && logger_.IsTracing();
  const auto began = tracing ? std::chrono::steady_clock::now() : std::chrono::steady_clock::time_point{};
  if (!primed_ && iter_->Valid()) {
    primed_ = true;  // SeekGE placed it already
  } else if (primed_) {
    if (!iter_->Valid()) return false;  // at the end; the engine may not step past it
    iter_->Next();
  } else {
    primed_ = true;
    iter_->Seek(start_);
  }
  if (!iter_->Valid()) {
    if (const rocksdb::Status status = iter_->status(); !status.ok()) {
      err_ = OperationError(status);
      logger_.WithError(err_).Error("error reading value");
      return false;
    }
    logger_.Trace("no next values");
    return false;
  }
  const rocksdb::Slice key = iter_->key();
  // The upper bound ends the partition; the prefix check only guards against a misplaced start.
  if (!key.starts_with(prefix_)) return false;
  const rocksdb::Slice value = iter_->value();
  entry_.partition_key.assign(partition_key_);
  entry_.key.assign(key.data() + prefix_.size(), key.size() - prefix_.size());
  entry_.value.assign(value.data(), value.size());
  has_entry_ = true;
  if (tracing) {
    logger_.WithFields({{"next_key", key.ToStringView()}, {"took", std::chrono::steady_clock::now() - began}})
        .Trace("read next value");
  }
  return true;
}

void EntriesIterator::SeekGE(std::string_view key) {
  if (!iter_) return;
  has_entry_ = false;
  start_.assign(prefix_).append(key);
  primed_ = false;
  iter_->Seek(start_);
}

void EntriesIterator::Close() {
  iter_.reset();
  upper_bound_.reset();
  database_.reset();
  err_ = ErrClosedEntries;
}

}  // namespace vexmor::kv::local
