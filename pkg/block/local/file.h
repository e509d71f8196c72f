#pragma once
// Thin POSIX file helpers: errors carry the operation, the path and the system's reason, and keep
// the error number so callers can tell a missing file from other failures.

#include <sys/stat.h>

#include <string>

#include "pkg/block/reader.h"
#include "pkg/block/walker.h"

namespace vexmor::block::local {

// A failed system call on a path: "<op> <path>: <reason>".
struct PathError {
  int errnum = 0;
};
Error MakePathError(std::string_view op, std::string_view path, int errnum);
// Whether err is a PathError saying that the path (or a directory on it) does not exist.
bool IsNotExist(const Error& err);

// An open file descriptor, closed on destruction.
class File {
 public:
  File() = default;
  explicit File(int fd) : fd_(fd) {}
  File(File&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  File& operator=(File&& other) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File();

  int fd() const { return fd_; }
  // Closes now and reports the close error, which for a written file may be the write's.
  Error Close(std::string_view path);

 private:
  int fd_ = -1;
};

Result<File> OpenRead(const std::string& path);
// The modification time a status reports.
Time ModTime(const struct stat& st);
Result<struct stat> Stat(const std::string& path);
Result<struct stat> Lstat(const std::string& path);
// Creates dir and its missing parents with the given permission bits (before the umask).
Error MkdirAll(const std::string& dir, mode_t mode);
Error WriteAll(int fd, std::string_view bytes, std::string_view path);

// A stream over a file from `offset`, at most `limit` bytes; owns the file.
class FileReader final : public Reader {
 public:
  FileReader(File file, std::string path, uint64_t offset, uint64_t limit);
  Result<size_t> Read(std::span<char> buf) override;

 private:
  File file_;
  std::string path_;
  uint64_t offset_;     // next position to read
  uint64_t remaining_;  // bytes still allowed
};

}  // namespace vexmor::block::local
