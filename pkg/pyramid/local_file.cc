/*
 * Implements file operations directly on POSIX calls. A negative descriptor means closed, and the
 * operations test it first, so a closed file yields ErrFileClosed instead of touching a number the
 * system may have reused. Failures of the system calls go through OSError, which lets callers tell
 * a missing path from other errors.
 */
#include "pkg/pyramid/local_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "pkg/pyramid/errors.h"

namespace vexmor::pyramid {
namespace {

FileInfo ToFileInfo(const std::string& path, const struct stat& st) {
  auto slash = path.find_last_of('/');
  std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  // Seconds and nanoseconds are added at full precision, then cast to the clock's own tick, which
  // may be coarser.
  auto mtime = std::chrono::system_clock::time_point(std::chrono::seconds(st.st_mtim.tv_sec) +
                                                     std::chrono::nanoseconds(st.st_mtim.tv_nsec));
  return FileInfo{std::move(name), static_cast<int64_t>(st.st_size), static_cast<uint32_t>(st.st_mode),
                  std::chrono::time_point_cast<std::chrono::system_clock::duration>(mtime), S_ISDIR(st.st_mode)};
}

}  // namespace

Error OSError(std::string_view op, std::string_view path, int err) {
  std::string message = fmt::format("{} {}: {}", op, path, std::strerror(err));
  if (err == ENOENT) return errors::WithCauses(std::move(message), {ErrNotExist});
  return errors::New(std::move(message));
}

Result<std::unique_ptr<LocalFile>> LocalFile::Open(const std::string& path, int flags, mode_t mode) {
  int fd;
  do {
    // A signal can interrupt open before it yields a descriptor, so EINTR just repeats the call.
    fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return Fail(OSError("open", path, errno));
  return std::make_unique<LocalFile>(fd, path);
}

LocalFile::~LocalFile() {
  if (fd_ >= 0) ::close(fd_);
}

Result<size_t> LocalFile::Read(std::span<char> buf) {
  if (fd_ < 0) return Fail(errors::Wrap(ErrFileClosed, "read " + path_));
  for (;;) {
    // One successful read ends the loop, so the count may be short before the end of the file;
    // ReadAt keeps going instead.
    ssize_t n = ::read(fd_, buf.data(), buf.size());
    if (n >= 0) return static_cast<size_t>(n);
    if (errno != EINTR) return Fail(OSError("read", path_, errno));
  }
}

Result<size_t> LocalFile::ReadAt(std::span<char> buf, int64_t offset) {
  if (fd_ < 0) return Fail(errors::Wrap(ErrFileClosed, "read " + path_));
  if (offset < 0) return Fail(OSError("read", path_, EINVAL));
  size_t done = 0;
  while (done < buf.size()) {
    // Buffer and offset advance together: for 10 bytes at offset 100, a first pread of 6 is
    // followed by one for 4 bytes at offset 106.
    ssize_t n = ::pread(fd_, buf.data() + done, buf.size() - done, offset + static_cast<int64_t>(done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(OSError("read", path_, errno));
    }
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  return done;
}

Result<size_t> LocalFile::Write(std::span<const char> data) {
  if (fd_ < 0) return Fail(errors::Wrap(ErrFileClosed, "write " + path_));
  size_t done = 0;
  while (done < data.size()) {
    // The kernel may accept only part of the data, so the rest is offered again. After an error
    // the count already written is not reported.
    ssize_t n = ::write(fd_, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(OSError("write", path_, errno));
    }
    done += static_cast<size_t>(n);
  }
  return done;
}

Result<FileInfo> LocalFile::Stat() {
  if (fd_ < 0) return Fail(errors::Wrap(ErrFileClosed, "stat " + path_));
  struct stat st;
  if (::fstat(fd_, &st) != 0) return Fail(OSError("stat", path_, errno));
  return ToFileInfo(path_, st);
}

Error LocalFile::Sync() {
  if (fd_ < 0) return errors::Wrap(ErrFileClosed, "sync " + path_);
  if (::fsync(fd_) != 0) return OSError("sync", path_, errno);
  return {};
}

Result<int64_t> LocalFile::Seek(int64_t offset, int whence) {
  if (fd_ < 0) return Fail(errors::Wrap(ErrFileClosed, "seek " + path_));
  off_t pos = ::lseek(fd_, offset, whence);
  if (pos < 0) return Fail(OSError("seek", path_, errno));
  return static_cast<int64_t>(pos);
}

Error LocalFile::Close() {
  if (fd_ < 0) return errors::Wrap(ErrFileClosed, "close " + path_);
  int fd = fd_;
  // Cleared before the system call, so neither a second Close nor the destructor closes the same
  // number again, even when close fails.
  fd_ = -1;
  // The descriptor is gone whatever close reports; retrying could close someone else's.
  if (::close(fd) != 0 && errno != EINTR) return OSError("close", path_, errno);
  return {};
}

Result<FileInfo> StatPath(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return Fail(OSError("stat", path, errno));
  return ToFileInfo(path, st);
}

std::string DirPath(std::string_view p) {
  auto slash = p.find_last_of('/');
  if (slash == std::string_view::npos) return ".";
  // The separator is kept for cleaning so that a file in the root, such as "/a", gives "/" and not
  // an empty string.
  return CleanPath(p.substr(0, slash + 1));
}

}  // namespace vexmor::pyramid
