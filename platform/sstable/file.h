#pragma once
// The readable file a table is opened over: positioned reads, a size and a close.

#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "platform/errors/errors.h"

namespace vexmor::sstable {

class ReadableFile {
 public:
  virtual ~ReadableFile() = default;

  // Reads exactly dst.size() bytes at offset into dst; reading past the end of the file fails.
  // Safe to call from several threads at once.
  virtual Error ReadAt(uint64_t offset, std::span<char> dst) = 0;
  virtual Result<uint64_t> Size() = 0;
  // Releases the file. Later calls of any method are not allowed; a second Close does nothing.
  virtual Error Close() = 0;
};

// A local file, read with pread.
Result<std::unique_ptr<ReadableFile>> OpenLocalFile(const std::string& path);

// A file held in memory (tests, fuzzing, files already fetched whole).
std::unique_ptr<ReadableFile> NewMemFile(std::string contents);

}  // namespace vexmor::sstable
