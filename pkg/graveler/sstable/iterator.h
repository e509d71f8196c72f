#pragma once
// The range iterator: the records of one open table, as committed::ValueIterator presents them.

#include <memory>
#include <string>
#include <string_view>

#include "pkg/graveler/committed/committed.h"
#include "platform/errors/errors.h"
#include "platform/sstable/iterator.h"
#include "platform/sstable/reader.h"

namespace vexmor::graveler::sstable {

class Iterator final : public committed::ValueIterator {
 public:
  // Takes the table and its point iterator; closing this iterator closes both.
  Iterator(std::unique_ptr<::vexmor::sstable::Reader> table, std::unique_ptr<::vexmor::sstable::Iterator> it);
  ~Iterator() override;
  Iterator(const Iterator&) = delete;
  Iterator& operator=(const Iterator&) = delete;

  void Close() override;
  Error Err() const override { return err_; }
  bool Next() override;
  void SeekGE(std::string_view key) override;
  const committed::Record* Value() const override;

 private:
  // Makes the point iterator's entry current (or none) and fetches its value.
  void Fetch();

  std::unique_ptr<::vexmor::sstable::Reader> table_;  // null once closed
  std::unique_ptr<::vexmor::sstable::Iterator> it_;
  committed::Record current_;  // meaningful only while has_current_
  bool has_current_ = false;
  // Set by SeekGE: the entry sought is current but not yet reported; the next Next reports it.
  bool post_seek_ = false;
  Error err_;
};

}  // namespace vexmor::graveler::sstable
