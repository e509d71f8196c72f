/*
 * Walks a table's records in key order with up to three cursors: top_ over the index, second_ over
 * a second-level index block when there are two levels, and data_ over the current data block.
 * First and SeekGE position the index, load the block it names and place data_ in it; Next steps
 * data_, and SkipForward passes exhausted blocks for all three. Stop records a failure in err_,
 * after which moves return false. The reader is held by reference and has to outlive the
 * iterator's use.
 */
#include "platform/sstable/iterator.h"

#include "platform/sstable/errors.h"
#include "platform/sstable/internal_key.h"
#include "platform/sstable/reader.h"

namespace vexmor::sstable {
namespace {

Result<BlockHandle> DecodeIndexValue(std::string_view value, bool with_properties, bool top_level) {
  BlockHandle h;
  size_t n = DecodeBlockHandle(value, &h);
  // Only formats 3 to 5 may have bytes after the handle, the block properties; in the others the
  // handle has to fill the value exactly.
  if (n == 0 || (!with_properties && n != value.size())) {
    return Fail(top_level ? Corruptf("corrupt top level index entry") : Corruptf("corrupt index entry"));
  }
  return h;
}

}  // namespace

Iterator::Iterator(Reader& reader, BlockRef index)
    : reader_(reader),
      two_level_(reader.GetProperties().index_type == kTwoLevelIndex),
      handle_with_properties_(reader.Format() >= 3),
      value_prefix_(reader.Format() >= 5),
      global_seqno_(reader.GetProperties().global_seqno),
      values_(reader) {
  top_.Reset(std::move(index), global_seqno_);
}

bool Iterator::Stop(const Error& err) {
  if (!err_) err_ = err;
  return false;
}

bool Iterator::LoadSecondLevel() {
  auto h = DecodeIndexValue(top_.Value(), handle_with_properties_, true);
  if (!h) return Stop(h.error());
  auto block = reader_.ReadBlock(*h, Reader::BlockKind::kIndex);
  if (!block) return Stop(block.error());
  second_.Reset(std::move(*block), global_seqno_);
  return true;
}

bool Iterator::NextIndexEntry() {
  if (!two_level_) {
    top_.Next();
    // Yields false at a clean end and on failure alike, but Stop runs, and err_ is set, only on
    // failure. The same pattern is used throughout.
    return top_.Valid() || (top_.Err() && Stop(top_.Err()));
  }
  second_.Next();
  while (!second_.Valid()) {
    if (second_.Err()) return Stop(second_.Err());
    top_.Next();
    if (!top_.Valid()) return top_.Err() && Stop(top_.Err());
    if (!LoadSecondLevel()) return false;
    second_.SeekToFirst();
  }
  return true;
}

bool Iterator::LoadDataBlock() {
  auto h = DecodeIndexValue(LeafIndex().Value(), handle_with_properties_, false);
  if (!h) return Stop(h.error());
  // A move that lands in the block already held skips the read. data_ then keeps its old position,
  // so callers have to place it themselves afterwards, as they all do.
  if (h->offset == data_offset_) return true;
  auto block = reader_.ReadBlock(*h, Reader::BlockKind::kData);
  if (!block) return Stop(block.error());
  data_.Reset(std::move(*block), global_seqno_);
  data_offset_ = h->offset;
  return true;
}

bool Iterator::SkipForward() {
  while (!data_.Valid()) {
    if (data_.Err()) return Stop(data_.Err());
    if (!NextIndexEntry() || !LoadDataBlock()) return false;
    data_.SeekToFirst();
  }
  return true;
}

bool Iterator::First() {
  if (closed_ || err_) return false;
  started_ = true;
  top_.SeekToFirst();
  if (two_level_) {
    while (true) {
      if (!top_.Valid()) return top_.Err() && Stop(top_.Err());
      if (!LoadSecondLevel()) return false;
      second_.SeekToFirst();
      if (second_.Valid()) break;
      if (second_.Err()) return Stop(second_.Err());
      top_.Next();
    }
  } else if (!top_.Valid()) {
    return top_.Err() && Stop(top_.Err());
  }
  if (!LoadDataBlock()) return false;
  data_.SeekToFirst();
  return SkipForward();
}

bool Iterator::SeekGE(std::string_view user_key) {
  if (closed_ || err_) return false;
  started_ = true;
  // A trailer above every stored one sorts the search key before every key of user_key.
  search_key_.assign(user_key);
  search_key_.append(kTrailerSize, '\xff');
  top_.SeekGE(search_key_);
  if (!top_.Valid()) return top_.Err() && Stop(top_.Err());
  if (two_level_) {
    if (!LoadSecondLevel()) return false;
    second_.SeekGE(search_key_);
    // A top-level key may lie above the last key of the block it names, so that block can have no
    // entry at or after the search key. The answer is then in the next one.
    if (!second_.Valid()) {
      if (second_.Err()) return Stop(second_.Err());
      if (!NextIndexEntry()) return false;
    }
  }
  if (!LoadDataBlock()) return false;
  // The same gap exists for data blocks: if a block ends at b under index key c, a seek to bb
  // finds nothing in it and SkipForward goes on to the next block.
  data_.SeekGE(search_key_);
  return SkipForward();
}

bool Iterator::Next() {
  if (closed_ || err_) return false;
  if (!started_) return First();
  if (!data_.Valid()) return false;
  data_.Next();
  return SkipForward();
}

std::string_view Iterator::UserKey() const { return sstable::UserKey(data_.Key()); }

Result<std::string_view> Iterator::Value() {
  std::string_view v = data_.Value();
  if (!value_prefix_ || Kind(data_.Key()) != KeyKind::kSet) return v;
  if (v.empty()) return Fail(Corruptf("set record without its value prefix"));
  const auto prefix = static_cast<uint8_t>(v[0]);
  if (IsValueHandlePrefix(prefix) && reader_.HasValueBlocks()) return values_.Fetch(v.substr(1));
  return v.substr(1);
}

Error Iterator::Close() {
  if (closed_) return {};
  closed_ = true;
  top_ = BlockIter();
  second_ = BlockIter();
  data_ = BlockIter();
  values_.Release();
  return err_;
}

}  // namespace vexmor::sstable
