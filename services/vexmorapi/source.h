#pragma once
// The sources an upload reads its bytes from: a stream that can seek (its size is found by seeking to
// its end, and a retried request starts it again), and a source read at offsets by several part
// transfers at once. Neither is ever copied whole into memory by the uploads.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "platform/errors/errors.h"
#include "platform/httpclient/http.h"

namespace vexmor::vexmorapi {

enum class Whence { kStart, kCurrent, kEnd };

// A readable stream that can move its position. Read and Close as a request body's.
class ReadSeeker : public httpclient::BodyReader {
 public:
  // Moves the position to offset from whence and returns the new position from the start. A
  // position before the start fails.
  virtual Result<int64_t> Seek(int64_t offset, Whence whence) = 0;
};

// A source read at any offset. ReadAt fills buf with up to size bytes from offset; it returns fewer
// only at the end of the source (0 at or past it). Safe for concurrent calls on disjoint ranges.
class ReaderAt {
 public:
  virtual ~ReaderAt() = default;
  virtual Result<size_t> ReadAt(char* buf, size_t size, int64_t offset) const = 0;
};

// Bytes held in memory, shared, as both kinds of source.
class StringSource final : public ReadSeeker, public ReaderAt {
 public:
  explicit StringSource(std::shared_ptr<const std::string> data) : data_(std::move(data)) {}
  explicit StringSource(std::string data) : data_(std::make_shared<const std::string>(std::move(data))) {}

  Result<size_t> Read(char* buf, size_t size) override;
  Result<int64_t> Seek(int64_t offset, Whence whence) override;
  Result<size_t> ReadAt(char* buf, size_t size, int64_t offset) const override;

 private:
  std::shared_ptr<const std::string> data_;
  int64_t pos_ = 0;
};

// A window of a shared source, from offset for length bytes, as a request body: its length is known
// and it starts again on Rewind, so the retrying transport resends it from the source instead of
// keeping a copy. Close leaves the source open.
class SectionReader final : public ReadSeeker {
 public:
  SectionReader(std::shared_ptr<const ReaderAt> source, int64_t offset, int64_t length)
      : source_(std::move(source)), offset_(offset), length_(length) {}

  Result<size_t> Read(char* buf, size_t size) override;
  Result<int64_t> Seek(int64_t offset, Whence whence) override;
  std::optional<int64_t> Length() const override { return length_; }
  bool Rewind() override {
    pos_ = 0;
    return true;
  }
  int64_t Size() const { return length_; }

 private:
  std::shared_ptr<const ReaderAt> source_;
  const int64_t offset_;
  const int64_t length_;
  int64_t pos_ = 0;
};

// A caller's stream of size bytes, from its position at construction, as a request body: the
// length is declared and Rewind seeks back, so a retry sends it again without a copy. Close leaves
// the stream open: it belongs to the caller.
class SeekableBody final : public httpclient::BodyReader {
 public:
  // start: the stream's position now.
  SeekableBody(ReadSeeker& stream, int64_t start, int64_t size) : stream_(stream), start_(start), size_(size) {}

  Result<size_t> Read(char* buf, size_t size) override { return stream_.Read(buf, size); }
  std::optional<int64_t> Length() const override { return size_; }
  bool Rewind() override { return stream_.Seek(start_, Whence::kStart).has_value(); }

 private:
  ReadSeeker& stream_;
  const int64_t start_;
  const int64_t size_;
};

// "seek: negative position": a Seek before the start.
inline const Error ErrNegativePosition = errors::New("seek: negative position");

}  // namespace vexmor::vexmorapi
