#pragma once
// Writes one table in the versioned layout (format 2): records in strictly increasing key order,
// cut into blocks of about block_size bytes, an index (two-level once one index block fills), the
// properties, the metaindex and the footer.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/errors/errors.h"
#include "platform/sstable/checksum.h"
#include "platform/sstable/compression.h"

namespace vexmor::sstable {

// Where a table is written: appends, a sync and a close.
class WritableFile {
 public:
  virtual ~WritableFile() = default;
  virtual Error Write(std::string_view bytes) = 0;
  virtual Error Sync() = 0;
  virtual Error Close() = 0;
};

// A new local file, truncated when it exists.
Result<std::unique_ptr<WritableFile>> CreateLocalFile(const std::string& path);

// Sees every record added and contributes user properties when the table is finished.
class PropertyCollector {
 public:
  virtual ~PropertyCollector() = default;
  virtual std::string Name() const = 0;
  virtual void Add(std::string_view user_key, std::string_view value) = 0;
  virtual void Finish(std::map<std::string, std::string>& user_properties) = 0;
};

struct WriterOptions {
  ChecksumType checksum = ChecksumType::kCRC32c;
  CompressionType compression = CompressionType::kSnappy;
  size_t block_size = 4096;
  int block_size_threshold = 90;  // percent of block_size
  int restart_interval = 16;
  size_t index_block_size = 4096;
  std::vector<std::function<std::unique_ptr<PropertyCollector>()>> property_collectors;
};

// Index keys between blocks, in the form every writer of the layout derives them: Separator(a, b)
// for a block whose last user key is a followed by one whose first is b, Successor(a) after the
// last block. The index uses the result only when it is not longer than a and greater than a.
std::string Separator(std::string_view a, std::string_view b);
std::string Successor(std::string_view a);

// One thread per writer.
class TableWriter {
 public:
  // file must outlive the writer; Close syncs and closes it.
  TableWriter(WritableFile& file, WriterOptions options);
  ~TableWriter();
  TableWriter(const TableWriter&) = delete;
  TableWriter& operator=(const TableWriter&) = delete;

  // Adds a set record (sequence number 0). A key not greater than the previous one is refused and
  // changes nothing. After a failure to write the file every call returns that failure.
  Error Set(std::string_view user_key, std::string_view value);
  // Bytes written so far, the open data block and the index; it never decreases.
  uint64_t EstimatedSize() const;
  // Writes the remaining blocks and the footer, syncs and closes the file. A second Close fails.
  Error Close();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace vexmor::sstable
