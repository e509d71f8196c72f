/*
 * Serves positioned reads from a file descriptor or from a string in memory, both behind
 * ReadableFile. A read either fills all of dst or returns an error, so callers have no short
 * counts to handle. OpenLocalFile passes its descriptor to a LocalFile, whose destructor closes it
 * unless Close already has.
 */
#include "platform/sstable/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace vexmor::sstable {
namespace {

Error ErrnoError(std::string_view op, const std::string& path, int err) {
  return errors::Errorf("{} {}: {}", op, path, std::strerror(err));
}

class LocalFile final : public ReadableFile {
 public:
  LocalFile(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  ~LocalFile() override { (void)Close(); }
  LocalFile(const LocalFile&) = delete;
  LocalFile& operator=(const LocalFile&) = delete;

  Error ReadAt(uint64_t offset, std::span<char> dst) override {
    size_t done = 0;
    // pread may return less than asked: if 1000 of 4096 bytes arrive, the next round asks for 3096
    // at offset + 1000.
    while (done < dst.size()) {
      ssize_t n = ::pread(fd_, dst.data() + done, dst.size() - done, static_cast<off_t>(offset + done));
      if (n < 0) {
        if (errno == EINTR) continue;
        return ErrnoError("read", path_, errno);
      }
      // Zero means end of file; without this return the loop would never finish.
      if (n == 0) {
        return errors::Errorf("read {}: unexpected end of file at offset {}", path_, offset + done);
      }
      done += static_cast<size_t>(n);
    }
    return {};
  }

  Result<uint64_t> Size() override {
    struct stat st {};
    if (::fstat(fd_, &st) != 0) return Fail(ErrnoError("stat", path_, errno));
    return static_cast<uint64_t>(st.st_size);
  }

  Error Close() override {
    if (fd_ < 0) return {};
    int fd = fd_;
    // Cleared before the close, so that even after a failed close a second call does nothing and
    // cannot hit a descriptor number the system has since reused.
    fd_ = -1;
    if (::close(fd) != 0) return ErrnoError("close", path_, errno);
    return {};
  }

 private:
  int fd_;  // -1 once closed
  const std::string path_;
};

class MemFile final : public ReadableFile {
 public:
  explicit MemFile(std::string contents) : contents_(std::move(contents)) {}

  Error ReadAt(uint64_t offset, std::span<char> dst) override {
    // Subtracting avoids the overflow that offset + dst.size() could have, and the first test
    // keeps the difference from wrapping: with 10 bytes, offset 8 and length 3 fail as 3 > 2.
    if (offset > contents_.size() || dst.size() > contents_.size() - offset) {
      return errors::Errorf("read at offset {} length {}: beyond the end of the file", offset, dst.size());
    }
    std::memcpy(dst.data(), contents_.data() + offset, dst.size());
    return {};
  }
  Result<uint64_t> Size() override { return contents_.size(); }
  Error Close() override { return {}; }

 private:
  const std::string contents_;
};

}  // namespace

Result<std::unique_ptr<ReadableFile>> OpenLocalFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(ErrnoError("open", path, errno));
  return std::make_unique<LocalFile>(fd, path);
}

std::unique_ptr<ReadableFile> NewMemFile(std::string contents) {
  return std::make_unique<MemFile>(std::move(contents));
}

}  // namespace vexmor::sstable
