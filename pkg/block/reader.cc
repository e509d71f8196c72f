/*
 * Implements a reader over a shared string and the loops that drain any Reader. CopyTo does the
 * reading, and ReadAll is a CopyTo whose sink appends to a string.
 */
#include "pkg/block/reader.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>

namespace vexmor::block {

namespace {
constexpr size_t kCopyBufferSize = 64 * 1024;
}  // namespace

StringReader::StringReader(std::shared_ptr<const std::string> data)
    : data_(std::move(data)), pos_(0), end_(data_->size()) {}

StringReader::StringReader(std::shared_ptr<const std::string> data, size_t begin, size_t end) : data_(std::move(data)) {
  // end_ is clamped first because pos_ is clamped against it: on 10 bytes, begin 12 and end 20
  // both become 10, an empty stream.
  end_ = std::min(end, data_->size());
  pos_ = std::min(begin, end_);
}

StringReader::StringReader(std::string data) : StringReader(std::make_shared<const std::string>(std::move(data))) {}

Result<size_t> StringReader::Read(std::span<char> buf) {
  size_t n = std::min(buf.size(), end_ - pos_);
  std::memcpy(buf.data(), data_->data() + pos_, n);
  pos_ += n;
  return n;
}

Result<std::string> ReadAll(Reader& r, size_t limit) {
  std::string out;
  auto copied = CopyTo(r, [&](std::string_view piece) -> Error {
    // out never exceeds limit, so the subtraction cannot wrap: with limit 100 and 70 held, a
    // 40-byte piece fails against 30.
    if (piece.size() > limit - out.size()) return errors::Errorf("body larger than {} bytes", limit);
    out.append(piece);
    return {};
  });
  if (!copied) return Fail(copied.error());
  return out;
}

Result<std::string> ReadAll(Reader& r) { return ReadAll(r, SIZE_MAX); }

Result<int64_t> CopyTo(Reader& r, const std::function<Error(std::string_view)>& sink) {
  std::array<char, kCopyBufferSize> buf;
  int64_t total = 0;
  while (true) {
    auto n = r.Read(buf);
    if (!n) return Fail(n.error());
    if (*n == 0) return total;
    total += static_cast<int64_t>(*n);
    if (Error err = sink(std::string_view(buf.data(), *n))) return Fail(err);
  }
}

}  // namespace vexmor::block
