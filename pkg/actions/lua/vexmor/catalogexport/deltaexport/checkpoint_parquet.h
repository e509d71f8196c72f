#pragma once
// Parquet checkpoint parts and sidecar files, rewritten as the JSON log lines are: each row holds
// one action under its top-level column ("add", "remove", "metaData", "protocol", "sidecar", ...).
// A value that is looked at is turned into JSON (a struct as an object with one key per field,
// absent fields null; a string-keyed MAP as an object; a LIST as an array; binary as base64) and a
// rewritten value is loaded back into its column's type; every value that is not rewritten is
// written back exactly as read.
//
// Written files: Snappy for every column, one row group, the source's schema and root name.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "pkg/actions/lua/vexmor/catalogexport/deltaexport/line_rewrite.h"
#include "platform/errors/errors.h"

namespace vexmor::actions::lua::vexmor::catalogexport::deltaexport {

struct rewrittenParquet {
  std::string bytes;
  std::string metadata;  // the JSON of the last non-null "metaData" value; empty when none
};

// A whole Parquet file read into memory. Reading is bounded by the Parquet reader's limits.
class checkpointParquet {
 public:
  ~checkpointParquet();
  checkpointParquet(const checkpointParquet&) = delete;
  checkpointParquet& operator=(const checkpointParquet&) = delete;

  size_t numRows() const;
  // The position of the first top-level column of that name (exactly, or without regard to ASCII
  // case when fold), in schema order.
  std::optional<size_t> column(std::string_view name, bool fold) const;
  // The JSON text of a row's value in a top-level column: "null" for a null value or a row past
  // the end.
  std::string chunkedValueJSON(size_t column, size_t row) const;

  // The file with the paths of its "add" and "remove" values rewritten (rewriteFileAction) and,
  // with sizes, the sizes of its "sidecar" values patched (patchSidecarAction).
  Result<rewrittenParquet> rewrite(std::string_view table_path, const statPhysicalAddress& stat,
                                   const pathTransformer& transform, const sidecarSizes& sizes) const;

 private:
  struct Impl;
  explicit checkpointParquet(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
  friend Result<std::unique_ptr<checkpointParquet>> openCheckpointParquet(std::string bytes);
};

Result<std::unique_ptr<checkpointParquet>> openCheckpointParquet(std::string bytes);

// Opens, rewrites and releases.
Result<rewrittenParquet> rewriteParquet(std::string bytes, std::string_view table_path, const statPhysicalAddress& stat,
                                        const pathTransformer& transform, const sidecarSizes& sizes);

}  // namespace vexmor::actions::lua::vexmor::catalogexport::deltaexport
