#pragma once
// A log file that is rotated when it would grow past a size: the full file is renamed to
// "<name>-<UTC time>.<ext>" ("app-2024-05-01T10-20-30.123.log") and a new file is started. Only
// the newest `keep` rotated files are kept (0 keeps all). Files that are not regular files
// (/dev/null, a pipe) are never rotated.

#include <cstdint>
#include <mutex>
#include <string>

#include "pkg/logging/logging.h"

namespace vexmor::logging {

class RotatingFileWriter final : public LineWriter {
 public:
  RotatingFileWriter(std::string path, int64_t max_bytes, int keep);
  ~RotatingFileWriter() override;
  RotatingFileWriter(const RotatingFileWriter&) = delete;
  RotatingFileWriter& operator=(const RotatingFileWriter&) = delete;

  // Appends one line with one write, opening (or reopening after Close) the file first. A line
  // longer than the limit goes whole into a file of its own.
  vexmor::Error WriteLine(std::string_view line) override;
  // Closes the file; a later line opens it again.
  vexmor::Error Close();

  const std::string& path() const { return path_; }

 private:
  vexmor::Error OpenExistingOrNew(size_t next_write);
  vexmor::Error OpenNew();
  vexmor::Error Rotate();
  std::string BackupName();
  void RemoveOldBackups();

  const std::string path_;
  const int64_t max_bytes_;
  const int keep_;

  std::mutex mu_;
  int fd_ = -1;          // -1: not open
  int64_t size_ = 0;     // bytes in the open file
  bool regular_ = true;  // the open file is a regular file, so it may be rotated
  std::string last_backup_;
};

}  // namespace vexmor::logging
