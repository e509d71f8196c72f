/*
 * Turns a byte stream into lines and lines back into a byte stream. LineReader keeps unread bytes
 * in one buffer that Fill compacts and extends whenever Next finds no line feed in it. ReadCloser
 * holds one text at a time and asks its iterator for another once that is used up.
 */
#include "deltorn/iter/lines.h"

#include <algorithm>
#include <cstring>

namespace deltorn::iter {

namespace errors = vexmor::errors;

namespace {
constexpr size_t kChunk = 32 * 1024;
}  // namespace

LineReader::LineReader(vexmor::block::ReaderPtr reader, size_t max_line)
    : reader_(std::move(reader)), max_line_(max_line) {}

Error LineReader::TooLong() const { return errors::Wrapf(ErrTooLong, "a line holds more than {} bytes", max_line_); }

Error LineReader::Close() {
  reader_.reset();
  return {};
}

// Drops the bytes already handed out, then grows the buffer by a chunk and trims it to what
// arrived, or back to its old size on failure. A read of zero bytes marks the end.
Error LineReader::Fill() {
  if (pos_ > 0) {
    buf_.erase(0, pos_);
    pos_ = 0;
  }
  const size_t old = buf_.size();
  buf_.resize(old + kChunk);
  auto n = reader_->Read(std::span<char>(buf_.data() + old, kChunk));
  if (!n) {
    buf_.resize(old);
    return n.error();
  }
  buf_.resize(old + *n);
  if (*n == 0) eof_ = true;
  return {};
}

Result<std::string> LineReader::Next() {
  if (failed_) return vexmor::Fail(failed_);
  if (!reader_) return vexmor::Fail(ErrEOF);
  size_t searched = pos_;
  for (;;) {
    const size_t nl = buf_.find('\n', searched);
    if (nl != std::string::npos) {
      size_t end = nl;
      // The guard keeps an empty line at the start of the buffer from looking at the byte before
      // it.
      if (end > pos_ && buf_[end - 1] == '\r') --end;
      if (end - pos_ > max_line_) {
        failed_ = TooLong();
        return vexmor::Fail(failed_);
      }
      std::string line = buf_.substr(pos_, end - pos_);
      pos_ = nl + 1;
      return line;
    }
    // Fill moves the unread bytes to the front: remember how far they were searched, not where.
    const size_t scanned = buf_.size() - pos_;
    // The extra byte leaves room for a carriage return that may yet be dropped: with a limit of 4,
    // "abcd\r" may wait for its feed, but six bytes without one cannot fit.
    if (scanned > max_line_ + 1) {
      failed_ = TooLong();
      return vexmor::Fail(failed_);
    }
    if (eof_) {
      if (pos_ == buf_.size()) return vexmor::Fail(ErrEOF);
      std::string line = buf_.substr(pos_);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (line.size() > max_line_) {
        failed_ = TooLong();
        return vexmor::Fail(failed_);
      }
      pos_ = buf_.size();
      return line;
    }
    if (Error err = Fill()) {
      failed_ = err;
      return vexmor::Fail(failed_);
    }
    searched = pos_ + scanned;
  }
}

Result<size_t> ReadCloser::Read(std::span<char> buf) {
  while (pos_ >= buf_.size()) {
    if (done_) return 0;
    auto next = iter_.Next();
    if (!next) {
      if (IsEOF(next.error())) {
        done_ = true;
        return 0;
      }
      return vexmor::Fail(next.error());
    }
    buf_ = std::move(*next);
    if (append_newline_) buf_.push_back('\n');
    pos_ = 0;
    if (buf_.empty()) {
      done_ = true;
      return 0;
    }
  }
  // Serves from one text only, so a call may return less than buf holds: "a\n" and "bc\n" take two
  // calls even with a large buf.
  const size_t n = std::min(buf.size(), buf_.size() - pos_);
  std::memcpy(buf.data(), buf_.data() + pos_, n);
  pos_ += n;
  return n;
}

}  // namespace deltorn::iter
