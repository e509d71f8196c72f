#pragma once
// The files the tiered file cache hands out.

#include <chrono>
#include <cstdint>
#include <span>
#include <string>

#include "platform/context/context.h"
#include "platform/errors/errors.h"

namespace vexmor::pyramid {

struct FileInfo {
  std::string Name;  // base name
  int64_t Size = 0;
  uint32_t Mode = 0;  // permission and type bits, as stat reports them
  std::chrono::system_clock::time_point ModTime{};
  bool IsDir = false;
};

// An open file. Not safe for concurrent use, except ReadAt, which keeps no position.
class File {
 public:
  virtual ~File() = default;
  // Releases the file. A second Close returns ErrFileClosed and does nothing else.
  virtual Error Close() = 0;
  // Reads at most buf.size() bytes from the current position; 0 for a non-empty buf means the end.
  virtual Result<size_t> Read(std::span<char> buf) = 0;
  // Reads at most buf.size() bytes at offset; fewer only when the file ends first.
  virtual Result<size_t> ReadAt(std::span<char> buf, int64_t offset) = 0;
  virtual Result<FileInfo> Stat() = 0;
  virtual Error Sync() = 0;
  virtual Result<size_t> Write(std::span<const char> data) = 0;
  // The local path the file was opened by.
  virtual const std::string& Name() const = 0;
  // Moves the current position (whence as for lseek) and returns the new one.
  virtual Result<int64_t> Seek(int64_t offset, int whence) = 0;
};

// A workspace file: written locally, then either stored into the cache under a file name (uploaded
// and moved into place) or aborted (removed). Either happens at most once.
class StoredFile : public File {
 public:
  // Removes the unstored workspace file and cancels a Store in progress. ErrFilePersisted once
  // Store was called, whatever its outcome.
  virtual Error Abort(const Context& ctx) = 0;
  // Closes the file, uploads it as filename and moves it into the cache. ErrFileAborted after
  // Abort, ErrFilePersisted on a second call, even when the first one failed.
  virtual Error Store(const Context& ctx, const std::string& filename) = 0;
};

}  // namespace vexmor::pyramid
