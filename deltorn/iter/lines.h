#pragma once
// Files as iterators of lines, and iterators of lines as byte streams.

#include <cstddef>
#include <memory>
#include <span>
#include <string>

#include "deltorn/iter/iter.h"
#include "pkg/block/reader.h"

namespace deltorn::iter {

// A line longer than the limit of a LineReader; the failure names the limit.
inline const Error ErrTooLong = vexmor::errors::New("line too long");

// Lines of a byte stream, split at line feeds, a carriage return before the feed dropped; a last
// line without a line ending is a line too. A line of more than max_line bytes fails the read
// (ErrTooLong) rather than ending it. Memory stays within max_line plus one read buffer.
class LineReader final : public Iter<std::string> {
 public:
  LineReader(vexmor::block::ReaderPtr reader, size_t max_line);
  // Releases the byte stream.
  Error Close() override;
  Result<std::string> Next() override;

 private:
  Error Fill();
  Error TooLong() const;

  vexmor::block::ReaderPtr reader_;  // null once closed
  const size_t max_line_;
  std::string buf_;  // read and not yet handed out, from pos_
  size_t pos_ = 0;
  bool eof_ = false;  // the stream ended; buf_ holds its tail
  Error failed_;      // a failure stays: later calls report it again
};

// The lines of an iterator as one byte stream, each followed by a line feed when append_newline
// is set. The iterator's ErrEOF, or a text that is still empty after the line feed step, ends the
// stream; other failures are returned. Closing closes the iterator.
class ReadCloser final : public vexmor::block::Reader {
 public:
  ReadCloser(Iter<std::string>& it, bool append_newline) : iter_(it), append_newline_(append_newline) {}
  Result<size_t> Read(std::span<char> buf) override;
  Error Close() { return iter_.Close(); }

 private:
  Iter<std::string>& iter_;
  std::string buf_;  // the current text; served from pos_
  size_t pos_ = 0;
  const bool append_newline_;
  bool done_ = false;
};

}  // namespace deltorn::iter
