/*
 * Walks a partition's keys in order by fetching batches through the scan script and handing out
 * one pair per Next. Next calls fetch when the buffer runs out, and fetch derives its start from
 * the last key handed out. SeekGE either moves within the buffer or discards it and sets a new
 * start. An error stops Next until a SeekGE clears it.
 */
#include <algorithm>

#include "pkg/kv/redis/redis.h"
#include "pkg/kv/redis/scripts.h"

namespace vexmor::kv::redis {

namespace {

using redisclient::Reply;
using redisclient::ReplyType;

Error InvalidAnswer(std::string_view what, const Reply& reply) {
  return errors::WithCauses(
      fmt::format("{} scan {} {}: {}", kDriverName, ErrInvalidPredicateType.Message(), what, reply.TypeName()),
      {ErrInvalidPredicateType});
}

}  // namespace

// The hash and set keys are built from the members, as the parameters are already moved from; this
// needs store_ and partition_ declared first.
EntriesIterator::EntriesIterator(Context ctx, std::shared_ptr<Store> store, std::string partition, int batch_size,
                                 std::string cursor)
    : ctx_(std::move(ctx)),
      store_(std::move(store)),
      partition_(std::move(partition)),
      hashKey_(store_->HashKey(partition_)),
      zsetKey_(store_->ZsetKey(partition_)),
      batchSize_(batch_size),
      defaultBatchSize_(store_->defaultBatchSize()),
      cursor_(std::move(cursor)) {
  curEntry_.partition_key = partition_;
}

Error EntriesIterator::Err() const {
  if (lastErr_) return lastErr_;
  return closed_ ? ErrClosedEntries : Error{};
}

bool EntriesIterator::Next() {
  if (closed_ || lastErr_) return false;
  // Two buffered pairs give size 4: idx_ 0 and 2 are served, 4 triggers a fetch.
  if (idx_ + 1 >= bufResult_.size() && !fetch()) return false;
  const Reply& key = bufResult_[idx_];
  const Reply& value = bufResult_[idx_ + 1];
  idx_ += 2;
  if (key.type != ReplyType::kString) {
    lastErr_ = InvalidAnswer("key", key);
    return false;
  }
  if (value.type != ReplyType::kString) {
    lastErr_ = InvalidAnswer("value", value);
    return false;
  }
  // The entry's buffers are reused from one step to the next; the cursor is taken from the batch
  // only when the next fetch needs it.
  curEntry_.key.assign(key.str);
  curEntry_.value.assign(value.str);
  hasEntry_ = true;
  return true;
}

bool EntriesIterator::fetch() {
  // After a seek that emptied the buffer idx_ is 0, and the sought key stays the cursor.
  if (idx_ >= 2) cursor_ = bufResult_[idx_ - 2].str;  // the last key returned
  std::string min;
  if (cursor_.empty()) {
    min = "-";
  } else {
    min.reserve(cursor_.size() + 1);
    // Seeking "k5" gives "[k5", which includes it; after "k9" was returned, "(k9" skips it.
    min.push_back(minInclusive_ ? '[' : '(');
    min += cursor_;
  }
  // minInclusive_ also marks the first fetch after a seek, which therefore uses batchSize_ again.
  lastCount_ = minInclusive_ ? batchSize_ : defaultBatchSize_;
  ++fetches_;
  const std::string count = std::to_string(lastCount_);
  const RequestContext request(ctx_, store_->requestTimeout_);
  auto reply = ScanScript().Run(request, store_->client(), {hashKey_, zsetKey_}, {min, "+", count});
  if (!reply) {
    lastErr_ = errors::Wrapf(reply.error(), "{} scan failed", kDriverName);
    return false;
  }
  if (reply->type != ReplyType::kArray || reply->elements.size() % 2 != 0) {
    lastErr_ = InvalidAnswer("answer", *reply);
    return false;
  }
  // The old batch and idx_ stay, so a further Next asks again after the same key.
  if (reply->elements.empty()) return false;
  bufResult_ = std::move(reply->elements);
  idx_ = 0;
  minInclusive_ = false;
  return true;
}

void EntriesIterator::SeekGE(std::string_view key) {
  const size_t pairs = bufResult_.size() / 2;
  // Outside the buffered range only the store knows the next key, so the buffer serves just keys
  // between its first and last.
  if (!lastErr_ && pairs > 0 && bufResult_.front().type == ReplyType::kString &&
      bufResult_[2 * (pairs - 1)].type == ReplyType::kString && bufResult_.front().str <= key &&
      key <= bufResult_[2 * (pairs - 1)].str) {
    // Binary search over the buffered pairs; every key between the first and the last is a text.
    size_t lo = 0, hi = pairs;
    while (lo < hi) {
      const size_t mid = lo + (hi - lo) / 2;
      const Reply& k = bufResult_[2 * mid];
      if (k.type == ReplyType::kString && k.str < key) {
        lo = mid + 1;
      } else {
        hi = mid;
      }
    }
    // For k1, k3, k5, seeking k4 ends with lo 2, so idx_ is 4. The key is at most the last one, so
    // lo stays below pairs.
    idx_ = 2 * lo;
    hasEntry_ = false;
    return;
  }
  cursor_ = std::string(key);
  minInclusive_ = true;
  bufResult_.clear();
  idx_ = 0;
  hasEntry_ = false;
  // closed_ is left alone: a seek does not reopen a closed iterator.
  lastErr_ = Error{};
}

void EntriesIterator::Close() { closed_ = true; }

}  // namespace vexmor::kv::redis
