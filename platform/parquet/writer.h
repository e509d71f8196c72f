#pragma once
// Writes rows to a Parquet file: rows are checked against the schema and shredded into columns
// (definition and repetition levels plus PLAIN values), buffered per row group, and written as
// compressed data pages; Close writes the footer.

#include <cstdint>
#include <memory>
#include <string>

#include "platform/errors/errors.h"
#include "platform/parquet/format.h"
#include "platform/parquet/io.h"
#include "platform/parquet/row.h"
#include "platform/parquet/schema.h"

namespace vexmor::parquet {

// A row that does not fit the schema (a missing required field, an unknown field, a value of
// another type) fails with an error that wraps this.
inline const Error ErrRowSchema = errors::New("row does not match the schema");

struct WriterOptions {
  Codec codec = Codec::kSnappy;
  bool data_page_v2 = false;
  // Uncompressed value bytes after which a page ends, at the next row start.
  size_t page_size = size_t{1} << 20;
  // Buffered value bytes or level entries after which a row group is written.
  size_t row_group_bytes = size_t{64} << 20;
  size_t row_group_entries = size_t{4} << 20;
  std::string created_by = "vexmor parquet";
};

class FileWriter {
 public:
  // The sink must outlive the writer. Fails for a codec this library cannot write.
  static Result<std::unique_ptr<FileWriter>> Open(Sink* sink, Schema schema, WriterOptions options = {});
  ~FileWriter();
  FileWriter(const FileWriter&) = delete;
  FileWriter& operator=(const FileWriter&) = delete;

  const Schema& GetSchema() const;
  // Adds one row. A row that breaks the schema is refused with ErrRowSchema and leaves the file as
  // it was; a sink failure is returned and the writer is then unusable.
  Error Write(const Row& row);
  // Writes the buffered rows and the footer. REQUIRES: called once; nothing is written after it.
  Error Close();

 private:
  struct Impl;
  explicit FileWriter(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace vexmor::parquet
