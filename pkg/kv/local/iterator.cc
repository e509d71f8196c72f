#include <chrono>
#include <cstring>

#include "pkg/kv/local/store.h"

namespace vexmor::kv::local {

namespace {

// Copies an engine slice into a buffer that keeps its capacity from step to step: keys and values
// of one partition are mostly of one size, which then costs no allocation and no zero-filling.
void CopyInto(std::string& to, const rocksdb::Slice& from) {
  to.resize(from.size());
  if (!from.empty()) std::memcpy(to.data(), from.data(), from.size());
}

}  // namespace

EntriesIterator::EntriesIterator(std::shared_ptr<Database> database, std::unique_ptr<rocksdb::Iterator> iter,
                                 std::unique_ptr<ScanBound> upper_bound, std::string partition_key, std::string prefix,
                                 std::string start, logging::Logger logger, bool log_enabled)
    : database_(std::move(database)),
      upper_bound_(std::move(upper_bound)),
      iter_(std::move(iter)),
      prefix_(std::move(prefix)),
      start_(std::move(start)),
      logger_(std::move(logger)),
      log_enabled_(log_enabled) {
  entry_.partition_key = std::move(partition_key);
}

bool EntriesIterator::Next() {
  if (err_) return false;
  // The step's duration is only ever logged at trace level; reading the clock on every step of a
  // scan costs more than the step itself when nothing would log it.
  const bool tracing = log_enabled_ && logger_.IsTracing();
  const auto began = tracing ? std::chrono::steady_clock::now() : std::chrono::steady_clock::time_point{};
  switch (position_) {
    case Position::kEnded: return false;
    case Position::kOnEntry: iter_->Next(); break;
    case Position::kPlaced:
      if (iter_->Valid()) break;
      // SeekGE found nothing or failed: seek once more, and report what that finds.
      [[fallthrough]];
    case Position::kUnplaced: iter_->Seek(start_); break;
  }
  if (!iter_->Valid()) {
    position_ = Position::kEnded;
    // The engine's iterator stops as well when a read fails: only its status tells the end of
    // the partition from a failure, which must reach the caller as an error.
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
  if (!key.starts_with(prefix_)) {
    position_ = Position::kEnded;
    return false;
  }
  position_ = Position::kOnEntry;
  CopyInto(entry_.key, rocksdb::Slice(key.data() + prefix_.size(), key.size() - prefix_.size()));
  CopyInto(entry_.value, iter_->value());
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
  position_ = Position::kPlaced;
  iter_->Seek(start_);
}

void EntriesIterator::Close() {
  iter_.reset();
  upper_bound_.reset();
  database_.reset();
  err_ = ErrClosedEntries;
}

}  // namespace vexmor::kv::local
