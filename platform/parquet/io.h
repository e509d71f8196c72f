#pragma once
// Where files are read from and written to: a random-access source and an append-only sink, with
// in-memory forms. Blob storage and local files implement them outside this library.

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/errors/errors.h"

namespace vexmor::parquet {

class Source {
 public:
  virtual ~Source() = default;
  virtual Result<uint64_t> Size() = 0;
  // Exactly n bytes at offset. REQUIRES: offset + n <= Size() (the reader checks before asking).
  virtual Result<std::string> ReadAt(uint64_t offset, size_t n) = 0;
};

class Sink {
 public:
  virtual ~Sink() = default;
  virtual Error Write(std::string_view data) = 0;
};

class MemorySource final : public Source {
 public:
  explicit MemorySource(std::string data) : data_(std::move(data)) {}
  Result<uint64_t> Size() override { return data_.size(); }
  Result<std::string> ReadAt(uint64_t offset, size_t n) override { return data_.substr(offset, n); }

 private:
  std::string data_;
};

class StringSink final : public Sink {
 public:
  Error Write(std::string_view data) override {
    data_.append(data);
    return {};
  }
  const std::string& Data() const { return data_; }

 private:
  std::string data_;
};

}  // namespace vexmor::parquet
