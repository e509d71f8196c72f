/*
 * Appends log lines to one file that is opened on the first write and rotated by size. WriteLine
 * drives everything: under the mutex it opens the file if needed, rotates when the line would not
 * fit, then writes. Rotation goes through OpenNew, which renames the current file to a stamped
 * backup and starts an empty one, and then prunes old backups. The private methods take no lock
 * themselves and rely on the one WriteLine holds. While fd_ is -1 the writer is closed, and the
 * next line opens the file again.
 */
#include "pkg/logging/rotating_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <string_view>
#include <system_error>
#include <vector>

#include <fmt/format.h>

namespace vexmor::logging {
namespace {

namespace fs = std::filesystem;

constexpr mode_t kNewFileMode = 0600;
// "2006-01-02T15-04-05.000": sorts by time as text.
constexpr size_t kStampLength = 23;

Error SysError(std::string_view what, const std::string& path, int err) {
  return errors::New(fmt::format("{} {}: {}", what, path, std::strerror(err)));
}

std::string Stamp(std::chrono::system_clock::time_point t) {
  // system_clock counts in UTC, so the order of stamps does not depend on time zone or daylight
  // saving changes.
  const auto ms = std::chrono::floor<std::chrono::milliseconds>(t);
  const auto day = std::chrono::floor<std::chrono::days>(ms);
  const std::chrono::year_month_day ymd{day};
  const std::chrono::hh_mm_ss hms{ms - day};
  return fmt::format("{:04d}-{:02d}-{:02d}T{:02d}-{:02d}-{:02d}.{:03d}", static_cast<int>(ymd.year()),
                     static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()), hms.hours().count(),
                     hms.minutes().count(), hms.seconds().count(), hms.subseconds().count());
}

// Whether s has the shape of a stamp: digits where Stamp writes digits.
bool IsStamp(std::string_view s) {
  constexpr std::string_view kShape = "dddd-dd-ddTdd-dd-dd.ddd";
  if (s.size() != kShape.size()) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    if (kShape[i] == 'd' ? (s[i] < '0' || s[i] > '9') : s[i] != kShape[i]) return false;
  }
  return true;
}

struct NameParts {
  fs::path dir;
  std::string prefix;  // "<stem>-"
  std::string ext;
};

// "logs/app.log" gives dir "logs", prefix "app-" and ext ".log"; a bare "app.log" gives dir ".",
// so that there is a directory to list.
NameParts Split(const std::string& path) {
  const fs::path p(path);
  return {p.has_parent_path() ? p.parent_path() : fs::path("."), p.stem().string() + "-", p.extension().string()};
}

}  // namespace

RotatingFileWriter::RotatingFileWriter(std::string path, int64_t max_bytes, int keep)
    : path_(std::move(path)), max_bytes_(max_bytes), keep_(keep) {}

RotatingFileWriter::~RotatingFileWriter() {
  if (fd_ >= 0) ::close(fd_);
}

Error RotatingFileWriter::WriteLine(std::string_view line) {
  std::lock_guard lock(mu_);
  if (fd_ < 0) {
    if (Error err = OpenExistingOrNew(line.size())) return err;
  }
  // With a limit of 100 and 90 bytes in the file, a 10-byte line still fits and an 11-byte line
  // rotates. An empty file is not rotated, so an overlong line leaves no empty backup behind.
  if (regular_ && size_ > 0 && size_ + static_cast<int64_t>(line.size()) > max_bytes_) {
    if (Error err = Rotate()) return err;
  }
  while (!line.empty()) {
    const ssize_t n = ::write(fd_, line.data(), line.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return SysError("write", path_, errno);
    }
    size_ += n;
    line.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

Error RotatingFileWriter::Close() {
  std::lock_guard lock(mu_);
  if (fd_ < 0) return {};
  const int fd = fd_;
  // Cleared before the close, so a failed close is not repeated on a number the system may have
  // reused.
  fd_ = -1;
  if (::close(fd) != 0) return SysError("close", path_, errno);
  return {};
}

Error RotatingFileWriter::OpenExistingOrNew(size_t next_write) {
  struct stat st {};
  if (::stat(path_.c_str(), &st) != 0) {
    if (errno == ENOENT) return OpenNew();
    return SysError("stat", path_, errno);
  }
  // The same size test as in WriteLine, made before opening, for a file already filled by an
  // earlier run.
  if (S_ISREG(st.st_mode) && st.st_size > 0 && st.st_size + static_cast<int64_t>(next_write) > max_bytes_) {
    return Rotate();
  }
  const int fd = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  // An existing file that cannot be opened for appending is moved aside by OpenNew, so logging can
  // go on in a new one.
  if (fd < 0) return OpenNew();
  fd_ = fd;
  regular_ = S_ISREG(st.st_mode);
  size_ = regular_ ? st.st_size : 0;
  return {};
}

// Starts a new file; an existing one is first moved aside, and the new one takes its mode.
Error RotatingFileWriter::OpenNew() {
  std::error_code ec;
  const fs::path parent = fs::path(path_).parent_path();
  // The error is not checked here: if the directory is still missing, the open below fails and
  // reports it.
  if (!parent.empty()) fs::create_directories(parent, ec);
  mode_t mode = kNewFileMode;
  struct stat st {};
  if (::stat(path_.c_str(), &st) == 0) {
    mode = st.st_mode & 07777;
    const std::string backup = BackupName();
    if (::rename(path_.c_str(), backup.c_str()) != 0) return SysError("rotate", path_, errno);
    last_backup_ = backup;
  }
  const int fd = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return SysError("open", path_, errno);
  fd_ = fd;
  size_ = 0;
  regular_ = true;
  return {};
}

Error RotatingFileWriter::Rotate() {
  if (fd_ >= 0) {
    ::close(fd_);
    // If OpenNew fails, the writer is left closed rather than holding a stale descriptor, and the
    // next line tries again.
    fd_ = -1;
  }
  if (Error err = OpenNew()) return err;
  RemoveOldBackups();
  return {};
}

// A name after every earlier one: two rotations within one millisecond must not overwrite each
// other, so the stamp moves on until the name is new.
std::string RotatingFileWriter::BackupName() {
  const NameParts parts = Split(path_);
  auto t = std::chrono::system_clock::now();
  for (;;) {
    const std::string name = (parts.dir / (parts.prefix + Stamp(t) + parts.ext)).string();
    // Names differ only in the stamp, so comparing text compares time. If the last backup ended in
    // ".123" and the clock still says .123, the loop moves on to ".124".
    if (name > last_backup_ && !fs::exists(name)) return name;
    t += std::chrono::milliseconds(1);
  }
}

void RotatingFileWriter::RemoveOldBackups() {
  if (keep_ <= 0) return;
  const NameParts parts = Split(path_);
  std::vector<fs::path> backups;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(parts.dir, ec)) {
    const std::string name = entry.path().filename().string();
    // For "app.log" this is 4 + 23 + 4 = 31 characters. The exact length also keeps prefix, stamp
    // and extension from overlapping in the checks below.
    if (name.size() != parts.prefix.size() + kStampLength + parts.ext.size()) continue;
    if (!name.starts_with(parts.prefix) || !name.ends_with(parts.ext)) continue;
    if (!IsStamp(std::string_view(name).substr(parts.prefix.size(), kStampLength))) continue;
    backups.push_back(entry.path());
  }
  if (backups.size() <= static_cast<size_t>(keep_)) return;
  // Newest first: with keep_ 3 and five backups, indexes 3 and 4, the two oldest, are removed.
  std::sort(backups.begin(), backups.end(), std::greater<>());
  for (size_t i = static_cast<size_t>(keep_); i < backups.size(); ++i) fs::remove(backups[i], ec);
}

}  // namespace vexmor::logging
