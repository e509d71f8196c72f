#pragma once
// Byte streams handed across the adapter interface. Large objects and HTTP bodies are never held
// whole unless an adapter says so; a stream is read in caller-sized pieces.

#include <cstddef>
#include <functional>
#include <memory>
#include <span>
#include <string>

#include "platform/errors/errors.h"

namespace vexmor::block {

// A stream or a range that ended before the bytes it promised.
inline const Error ErrUnexpectedEOF = errors::New("unexpected EOF");

class Reader {
 public:
  virtual ~Reader() = default;  // Releases whatever the stream holds (an open file, a response).

  // Reads at most buf.size() bytes into buf and returns how many were read. For a non-empty buf,
  // 0 means the end of the stream; later calls keep returning 0. An error leaves the stream in an
  // unspecified position: do not read on.
  virtual Result<size_t> Read(std::span<char> buf) = 0;
};

using ReaderPtr = std::unique_ptr<Reader>;

// A stream over an immutable shared byte string, from `begin` up to (not including) `end`. The
// string is shared, not copied, so a reader handed out keeps its bytes after a newer write.
class StringReader final : public Reader {
 public:
  explicit StringReader(std::shared_ptr<const std::string> data);
  StringReader(std::shared_ptr<const std::string> data, size_t begin, size_t end);
  explicit StringReader(std::string data);

  Result<size_t> Read(std::span<char> buf) override;

 private:
  std::shared_ptr<const std::string> data_;
  size_t pos_;  // next byte to hand out; pos_ <= end_
  size_t end_;  // end_ <= data_->size()
};

// Reads r to its end into one string.
Result<std::string> ReadAll(Reader& r);

// Reads r to its end into one string, failing with "body larger than <limit> bytes" once more than
// limit bytes arrived: a peer may declare or stream any length, and a cut-short body would pass for
// a whole one.
Result<std::string> ReadAll(Reader& r, size_t limit);

// Reads r to its end, handing each piece to sink; a sink error stops the copy and is returned.
// Returns the number of bytes read.
Result<int64_t> CopyTo(Reader& r, const std::function<Error(std::string_view)>& sink);

}  // namespace vexmor::block
