#pragma once
// A local file over a descriptor, with the operations of File, and the path helpers of the cache.

#include <sys/types.h>

#include <memory>
#include <string>
#include <string_view>

#include "pkg/pyramid/file.h"
#include "platform/errors/errors.h"
#include "platform/fspath/fspath.h"

namespace vexmor::pyramid {

// "<op> <path>: <reason>"; a missing path also matches ErrNotExist.
Error OSError(std::string_view op, std::string_view path, int err);

class LocalFile {
 public:
  // open(2) with O_CLOEXEC added.
  static Result<std::unique_ptr<LocalFile>> Open(const std::string& path, int flags, mode_t mode = 0);
  LocalFile(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  LocalFile(const LocalFile&) = delete;
  LocalFile& operator=(const LocalFile&) = delete;
  ~LocalFile();

  Result<size_t> Read(std::span<char> buf);
  Result<size_t> ReadAt(std::span<char> buf, int64_t offset);
  Result<size_t> Write(std::span<const char> data);
  Result<FileInfo> Stat();
  Error Sync();
  Result<int64_t> Seek(int64_t offset, int whence);
  // ErrFileClosed (wrapped with the path) when already closed.
  Error Close();
  bool Closed() const { return fd_ < 0; }
  const std::string& Name() const { return path_; }

 private:
  int fd_;  // -1 once closed
  const std::string path_;
};

// Lexical path handling: JoinPath skips empty elements and cleans; DirPath is everything before the
// last separator, cleaned ("." when there is none).
using fspath::CleanPath;
inline std::string JoinPath(std::string_view a, std::string_view b) { return fspath::JoinPath({a, b}); }
std::string DirPath(std::string_view p);

// stat(2) of a path.
Result<FileInfo> StatPath(const std::string& path);

}  // namespace vexmor::pyramid
