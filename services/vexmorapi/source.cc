/*
 * Reads and seeks over bytes in memory and over windows of a shared source. Stream reads go
 * through ReadAt at a kept position that moves only on success. ReadAt itself changes no state, so
 * several windows can read one StringSource at once.
 */
#include "services/vexmorapi/source.h"

#include <algorithm>
#include <cstring>

namespace vexmor::vexmorapi {

namespace {

// The position offset from whence, for a source of size bytes at pos.
Result<int64_t> Moved(int64_t pos, int64_t size, int64_t offset, Whence whence) {
  const int64_t base = whence == Whence::kStart ? 0 : whence == Whence::kCurrent ? pos : size;
  // Only the start is a limit: a position past the end is accepted, and reads there return 0.
  if (base + offset < 0) return Fail(ErrNegativePosition);
  return base + offset;
}

}  // namespace

Result<size_t> StringSource::ReadAt(char* buf, size_t size, int64_t offset) const {
  if (offset < 0) return Fail(ErrNegativePosition);
  if (offset >= static_cast<int64_t>(data_->size())) return size_t{0};
  const size_t n = std::min(size, data_->size() - static_cast<size_t>(offset));
  std::memcpy(buf, data_->data() + offset, n);
  return n;
}

Result<size_t> StringSource::Read(char* buf, size_t size) {
  auto n = ReadAt(buf, size, pos_);
  if (n) pos_ += static_cast<int64_t>(*n);
  return n;
}

Result<int64_t> StringSource::Seek(int64_t offset, Whence whence) {
  auto to = Moved(pos_, static_cast<int64_t>(data_->size()), offset, whence);
  if (to) pos_ = *to;
  return to;
}

Result<size_t> SectionReader::Read(char* buf, size_t size) {
  if (pos_ >= length_) return size_t{0};
  const size_t want = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(size), length_ - pos_));
  auto n = source_->ReadAt(buf, want, offset_ + pos_);
  if (!n) return n;
  // The window's length was declared in advance, so an early end must fail; returning 0 would pass
  // a short body off as complete.
  if (*n == 0) return Fail(errors::Errorf("the source ends {} bytes into a window of {}", pos_, length_));
  pos_ += static_cast<int64_t>(*n);
  return n;
}

Result<int64_t> SectionReader::Seek(int64_t offset, Whence whence) {
  auto to = Moved(pos_, length_, offset, whence);
  if (to) pos_ = *to;
  return to;
}

}  // namespace vexmor::vexmorapi
