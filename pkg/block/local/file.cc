/*
 * Wraps POSIX calls so that a failure comes back as an Error with readable text and the raw errno,
 * which IsNotExist inspects later. A File owns one descriptor, with -1 meaning none, and moving it
 * hands over the duty to close. FileReader takes over a File and keeps its own position and byte
 * allowance. Unlike the helpers that resolve beneath a base, the path functions here follow links
 * wherever they lead.
 */
#include "pkg/block/local/file.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>

#include "platform/fspath/fspath.h"

namespace vexmor::block::local {

using fspath::DirName;

Error MakePathError(std::string_view op, std::string_view path, int errnum) {
  return errors::Typed(fmt::format("{} {}: {}", op, path, std::strerror(errnum)), PathError{errnum});
}

bool IsNotExist(const Error& err) {
  const auto* pe = errors::As<PathError>(err);
  // ENOTDIR counts too: when "a" is a plain file, "a/b" cannot exist.
  return pe != nullptr && (pe->errnum == ENOENT || pe->errnum == ENOTDIR);
}

File& File::operator=(File&& other) noexcept {
  // Without this check a self-assignment would close the descriptor and then lose it.
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

File::~File() {
  if (fd_ >= 0) ::close(fd_);
}

Error File::Close(std::string_view path) {
  if (fd_ < 0) return {};
  int rc = ::close(fd_);
  // Forgotten even when close fails, since Linux has released the number by then; closing it again
  // could hit a descriptor opened elsewhere.
  fd_ = -1;
  if (rc != 0) return MakePathError("close", path, errno);
  return {};
}

Result<File> OpenRead(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(MakePathError("open", path, errno));
  return File(fd);
}

Time ModTime(const struct stat& st) {
  return Time(std::chrono::duration_cast<Time::duration>(std::chrono::seconds(st.st_mtim.tv_sec) +
                                                         std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
}

Result<struct stat> Stat(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return Fail(MakePathError("stat", path, errno));
  return st;
}

Result<struct stat> Lstat(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return Fail(MakePathError("lstat", path, errno));
  return st;
}

Error MkdirAll(const std::string& dir, mode_t mode) {
  if (auto st = Stat(dir); st) {
    if (S_ISDIR(st->st_mode)) return {};
    return MakePathError("mkdir", dir, ENOTDIR);
  }
  std::string parent = DirName(dir);
  // Stops the recursion at the top: for "a/b" the parent "a" is handled first, and its own parent
  // "." is left alone.
  if (parent != dir && parent != "." && parent != "/") {
    if (Error err = MkdirAll(parent, mode)) return err;
  }
  // Another process may create the directory after the Stat above, so EEXIST is accepted.
  if (::mkdir(dir.c_str(), mode) != 0 && errno != EEXIST) return MakePathError("mkdir", dir, errno);
  return {};
}

Error WriteAll(int fd, std::string_view bytes, std::string_view path) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return MakePathError("write", path, errno);
    }
    // write may take fewer bytes than offered: if 4 of 10 are taken, the next turn offers the
    // remaining 6.
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

FileReader::FileReader(File file, std::string path, uint64_t offset, uint64_t limit)
    : file_(std::move(file)), path_(std::move(path)), offset_(offset), remaining_(limit) {}

Result<size_t> FileReader::Read(std::span<char> buf) {
  // With a buffer of 100 bytes and 30 still allowed, 30 are asked for. Zero is returned for an
  // empty buffer, a spent allowance or the end of the file.
  size_t want = static_cast<size_t>(std::min<uint64_t>(buf.size(), remaining_));
  if (want == 0) return size_t{0};
  // Such an offset does not fit off_t and would turn negative in the cast below, so it reads as
  // the end of the file.
  if (offset_ > static_cast<uint64_t>(std::numeric_limits<off_t>::max())) return size_t{0};
  while (true) {
    ssize_t n = ::pread(file_.fd(), buf.data(), want, static_cast<off_t>(offset_));
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(MakePathError("read", path_, errno));
    }
    offset_ += static_cast<uint64_t>(n);
    remaining_ -= static_cast<uint64_t>(n);
    return static_cast<size_t>(n);
  }
}

}  // namespace vexmor::block::local
