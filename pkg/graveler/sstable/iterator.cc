/*
 * Turns a point iterator over an open table into a stream of key and value records. SeekGE and
 * Next both go through Fetch, which copies the entry into one reused record or notes why there is
 * none. Each fetch starts with a clean error, while Close keeps an error already held.
 */
#include "pkg/graveler/sstable/iterator.h"

#include <utility>

namespace vexmor::graveler::sstable {

Iterator::Iterator(std::unique_ptr<::vexmor::sstable::Reader> table, std::unique_ptr<::vexmor::sstable::Iterator> it)
    : table_(std::move(table)), it_(std::move(it)) {}

Iterator::~Iterator() { Close(); }

void Iterator::Fetch() {
  has_current_ = false;
  err_ = {};
  if (!it_->Valid()) {
    err_ = it_->Err();
    return;
  }
  auto value = it_->Value();
  if (!value) {
    err_ = value.error();
    return;
  }
  // Assigning reuses the buffers of the previous record, so a walk allocates only as records grow.
  current_.key.assign(it_->UserKey());
  current_.value.assign(*value);
  has_current_ = true;
}

void Iterator::SeekGE(std::string_view key) {
  if (!table_) return;
  it_->SeekGE(key);
  Fetch();
  post_seek_ = true;
}

bool Iterator::Next() {
  if (!table_) return false;
  // After SeekGE("c") over b, d, f the entry d is already fetched, so this call only reveals it;
  // the next one moves to f.
  if (!post_seek_) {
    it_->Next();
    Fetch();
  }
  post_seek_ = false;
  return has_current_ && !err_;
}

const committed::Record* Iterator::Value() const {
  if (!table_ || !has_current_ || err_ || post_seek_) return nullptr;
  return &current_;
}

void Iterator::Close() {
  if (!table_) return;
  // The point iterator closes before the table it reads from.
  Error err = it_->Close();
  if (!err_) err_ = err;
  it_.reset();
  err = table_->Close();
  if (!err_) err_ = err;
  table_.reset();
  has_current_ = false;
}

}  // namespace vexmor::graveler::sstable
