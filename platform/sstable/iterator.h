#pragma once
// The point iterator over a table's records: walks the index (one or two levels) and the data blocks
// it names, in key order.

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/errors/errors.h"
#include "platform/sstable/block_iter.h"
#include "platform/sstable/format.h"
#include "platform/sstable/value_blocks.h"

namespace vexmor::sstable {

class Reader;

class Iterator {
 public:
  Iterator(const Iterator&) = delete;
  Iterator& operator=(const Iterator&) = delete;

  // Each move returns Valid(). A fresh iterator is before the first record; its first Next() moves
  // to the first record. Once an error stopped the iterator it stays invalid and keeps that error.
  bool First();
  // Moves to the first record whose user key is not less than user_key.
  bool SeekGE(std::string_view user_key);
  bool Next();

  bool Valid() const { return !closed_ && !err_ && data_.Valid(); }
  // The error that stopped the iterator; empty at a clean end.
  const Error& Err() const { return err_; }

  // REQUIRES: Valid(). Both stay valid until the iterator moves or closes.
  std::string_view Key() const { return data_.Key(); }  // the internal key
  std::string_view UserKey() const;
  // The record's value; a value kept in a value block is read here. A failure here does not stop
  // the iterator.
  Result<std::string_view> Value();

  // Releases the blocks the iterator holds and returns the error that stopped it, if any. A second
  // Close does nothing and returns the empty error.
  Error Close();

 private:
  friend class Reader;
  Iterator(Reader& reader, BlockRef index);

  // The index level that names data blocks: the only one, or the second of two.
  BlockIter& LeafIndex() { return two_level_ ? second_ : top_; }
  // Loads the second-level block named by top_'s entry; false on error.
  bool LoadSecondLevel();
  // Moves the index levels to the next data block; false at the end or on error.
  bool NextIndexEntry();
  // Loads the data block named by the leaf index entry into data_; false on error.
  bool LoadDataBlock();
  // Steps over the ends of data blocks until an entry is found or the table ends.
  bool SkipForward();
  bool Stop(const Error& err);

  Reader& reader_;
  const bool two_level_;
  const bool handle_with_properties_;  // formats 3-5: index values carry block properties
  const bool value_prefix_;            // format 5: set values start with a prefix byte
  const uint64_t global_seqno_;
  BlockIter top_;
  BlockIter second_;  // two-level tables only
  BlockIter data_;
  uint64_t data_offset_ = UINT64_MAX;  // offset of the block data_ holds
  std::string search_key_;
  ValueFetcher values_;
  Error err_;
  bool started_ = false;
  bool closed_ = false;
};

}  // namespace vexmor::sstable
