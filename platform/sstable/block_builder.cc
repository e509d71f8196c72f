/*
 * Appends entries to one buffer, leaving out the prefix a key shares with the previous one except
 * at restart points, then adds the restart array and resets for the next block.
 */
#include "platform/sstable/block_builder.h"

#include <algorithm>

#include "platform/sstable/coding.h"

namespace vexmor::sstable {

void BlockBuilder::Add(std::string_view key, std::string_view value) {
  size_t shared = 0;
  if (NextIsRestart()) {
    uint32_t offset = static_cast<uint32_t>(buf_.size());
    // The flag takes the top bit, leaving 31 bits for the offset.
    if (flags_ && !restarts_.empty()) offset |= 0x80000000u;
    restarts_.push_back(offset);
  } else {
    // After "apple", "apply" shares 4 bytes and stores only "y".
    const size_t n = std::min(key.size(), last_.size());
    while (shared < n && key[shared] == last_[shared]) ++shared;
  }
  PutVarint64(buf_, shared);
  PutVarint64(buf_, key.size() - shared);
  PutVarint64(buf_, value.size());
  buf_.append(key.substr(shared));
  buf_.append(value);
  last_.assign(key);
  ++count_;
}

std::string BlockBuilder::Finish() {
  if (restarts_.empty()) restarts_.push_back(0);
  std::string out = std::move(buf_);
  for (uint32_t r : restarts_) PutFixed32(out, r);
  PutFixed32(out, static_cast<uint32_t>(restarts_.size()));
  buf_.clear();
  restarts_.clear();
  last_.clear();
  count_ = 0;
  return out;
}

}  // namespace vexmor::sstable
