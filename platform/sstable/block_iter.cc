/*
 * Walks the prefix-compressed entries of a block and searches them by way of its restart points.
 * Both seeks and Next go through ParseNextEntry, which decodes the entry at next_ and rebuilds
 * key_ from the key before it, so a walk can only go forward and has to start at a restart point.
 * Reset comes first: it supplies the block, and it alone clears err_.
 */
#include "platform/sstable/block_iter.h"

#include "platform/sstable/coding.h"
#include "platform/sstable/errors.h"
#include "platform/sstable/internal_key.h"

namespace vexmor::sstable {
namespace {

// The top bit of a restart offset is a flag of the newest format; only the low 31 bits are offsets.
constexpr uint32_t kRestartOffsetMask = 0x7fffffffu;

}  // namespace

void BlockIter::Reset(BlockRef block, uint64_t global_seqno) {
  block_ = std::move(block);
  data_ = block_->Contents().data();
  restarts_offset_ = block_->RestartsOffset();
  num_restarts_ = block_->NumRestarts();
  current_ = next_ = restarts_offset_;
  global_seqno_ = global_seqno;
  key_.clear();
  value_ = {};
  err_ = Error();
}

uint32_t BlockIter::RestartPoint(uint32_t index) const {
  return DecodeFixed32(data_ + restarts_offset_ + 4 * size_t{index}) & kRestartOffsetMask;
}

void BlockIter::Corrupt(std::string_view what) {
  current_ = next_ = restarts_offset_;
  key_.clear();
  value_ = {};
  if (!err_) err_ = Corruptf("corrupt block entry: {}", what);
}

void BlockIter::SeekToRestartPoint(uint32_t index) {
  key_.clear();
  next_ = RestartPoint(index);
  if (next_ > restarts_offset_) next_ = restarts_offset_ + 1;  // caught by ParseNextEntry
}

bool BlockIter::ParseNextEntry() {
  current_ = next_;
  if (current_ >= restarts_offset_) {
    if (current_ > restarts_offset_) Corrupt("restart offset beyond the entries");
    current_ = restarts_offset_;
    return false;
  }
  uint32_t shared, unshared, value_length;
  const char* p = DecodeEntry(data_ + current_, data_ + restarts_offset_, &shared, &unshared, &value_length);
  if (p == nullptr) {
    Corrupt("lengths run past the end of the entries");
    return false;
  }
  if (shared > key_.size()) {
    Corrupt("shares more key bytes than the previous key has");
    return false;
  }
  // The first shared bytes of the previous key stay and the rest is appended: "apple" with shared
  // 3 and "ly" becomes "apply".
  key_.resize(shared);
  key_.append(p, unshared);
  if (global_seqno_ != 0 && key_.size() >= kTrailerSize) {
    // Only the low byte of the old trailer survives: global_seqno_ 5 over a low byte of 1 gives
    // 0x501.
    uint64_t trailer = (global_seqno_ << 8) | (Trailer(key_) & 0xff);
    std::memcpy(key_.data() + key_.size() - kTrailerSize, &trailer, kTrailerSize);
  }
  value_ = std::string_view(p + unshared, value_length);
  next_ = static_cast<uint32_t>(p + unshared + value_length - data_);
  return true;
}

void BlockIter::SeekToFirst() {
  if (err_) return;
  SeekToRestartPoint(0);
  ParseNextEntry();
}

void BlockIter::Next() { ParseNextEntry(); }

void BlockIter::SeekGE(std::string_view target) {
  if (err_ || num_restarts_ == 0) return;
  // Bisect the restart points for the last one whose key is less than target, then walk forward.
  uint32_t left = 0;
  uint32_t right = num_restarts_ - 1;
  while (left < right) {
    // Rounding up guarantees progress: for left 2 and right 3 mid is 3, whereas 2 would make left
    // = mid loop forever.
    const uint32_t mid = left + (right - left + 1) / 2;
    const uint32_t offset = RestartPoint(mid);
    uint32_t shared, unshared, value_length;
    const char* p = offset < restarts_offset_
                        ? DecodeEntry(data_ + offset, data_ + restarts_offset_, &shared, &unshared, &value_length)
                        : nullptr;
    // No key precedes a restart point, so its entry must share nothing, and p then starts the full
    // key.
    if (p == nullptr || shared != 0) {
      Corrupt("bad restart point");
      return;
    }
    if (CompareInternalKeys(std::string_view(p, unshared), target) < 0) {
      left = mid;
    } else {
      right = mid - 1;
    }
  }
  // left may still be 0 with its key never compared, so the walk tests the first entry too.
  SeekToRestartPoint(left);
  while (ParseNextEntry()) {
    if (CompareInternalKeys(key_, target) >= 0) return;
  }
}

}  // namespace vexmor::sstable
