#pragma once
// Reads the rows of a Parquet file. The footer and every page are checked before use; memory is
// bounded by the options whatever the file claims, so a hostile file ends in an error.

#include <cstdint>
#include <memory>

#include "platform/errors/errors.h"
#include "platform/parquet/format.h"
#include "platform/parquet/io.h"
#include "platform/parquet/row.h"
#include "platform/parquet/schema.h"

namespace vexmor::parquet {

// Next's error at the end of the rows.
inline const Error ErrEndOfFile = errors::New("EOF");

struct ReaderOptions {
  // Each footer byte can become a struct of tens of bytes, so the footer is kept well below the rest.
  size_t max_footer_bytes = size_t{16} << 20;
  // What the footer's decoded structs may take in memory.
  size_t max_footer_decoded_bytes = size_t{256} << 20;
  // Decompressed bytes of one page.
  size_t max_page_bytes = size_t{64} << 20;
  // What one row group's columns may hold in memory once decoded: their pages' decompressed bytes,
  // a pair of levels per entry and a value per entry that has one, copies of dictionary entries
  // included. A page is charged for what it declares before it is decoded, so a few bytes that
  // claim millions of entries are refused before anything of that size is allocated; how many
  // entries a row group holds is otherwise free. One row assembled from them may take as much again.
  size_t max_row_group_bytes = size_t{1} << 30;
};

class FileReader {
 public:
  // Reads and checks the footer and schema.
  static Result<std::unique_ptr<FileReader>> Open(std::unique_ptr<Source> source, ReaderOptions options = {});
  ~FileReader();
  FileReader(const FileReader&) = delete;
  FileReader& operator=(const FileReader&) = delete;

  const Schema& GetSchema() const;
  const FileMetaData& Metadata() const;
  // The next row with every column, or ErrEndOfFile after the last; other errors end the reading.
  Result<Row> Next();

 private:
  struct Impl;
  explicit FileReader(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace vexmor::parquet
