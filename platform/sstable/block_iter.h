#pragma once
// Iterator over the entries of one block.

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/errors/errors.h"
#include "platform/sstable/block.h"

namespace vexmor::sstable {

class BlockIter {
 public:
  BlockIter() = default;

  // Starts over on block, before its first entry; the iterator holds the block until the next Reset.
  // A non-zero global_seqno replaces the sequence number of every internal key decoded.
  void Reset(BlockRef block, uint64_t global_seqno = 0);

  // Valid() is true exactly when the iterator is on an entry; a damaged entry makes it invalid with
  // Err() set, and it stays so until the next Reset.
  bool Valid() const { return current_ < restarts_offset_; }
  const Error& Err() const { return err_; }

  void SeekToFirst();
  // Moves to the first entry whose internal key is not less than target.
  void SeekGE(std::string_view target);
  // REQUIRES: Valid().
  void Next();

  // REQUIRES: Valid(). Both stay valid until the iterator moves or is reset.
  std::string_view Key() const { return key_; }
  std::string_view Value() const { return value_; }

 private:
  uint32_t RestartPoint(uint32_t index) const;
  void SeekToRestartPoint(uint32_t index);
  // Decodes the entry at next_ into key_/value_; false at the end of the entries or on damage.
  bool ParseNextEntry();
  void Corrupt(std::string_view what);

  BlockRef block_;
  const char* data_ = nullptr;
  uint32_t restarts_offset_ = 0;  // entries end here; current_ >= restarts_offset_ when !Valid()
  uint32_t num_restarts_ = 0;
  uint32_t current_ = 0;  // offset of the current entry
  uint32_t next_ = 0;     // offset of the entry after it
  uint64_t global_seqno_ = 0;
  std::string key_;
  std::string_view value_;
  Error err_;
};

}  // namespace vexmor::sstable
