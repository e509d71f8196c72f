#pragma once
// The export of one Delta table's log: the files that make up its current log (Parquet or JSON
// checkpoint with its sidecars, the commits from the checkpoint on, compacted logs, version
// checksums) are read through the in-process client, every file path in them is replaced by the
// object's physical address, and each file goes to the writer. A table that needs a feature the
// export cannot keep is refused before anything is written.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/actions/lua/vexmor/catalogexport/deltaexport/path_resolution.h"
#include "pkg/actions/lua/vexmor/catalogexport/deltaexport/writer.h"
#include "platform/context/context.h"
#include "platform/errors/errors.h"

namespace vexmor::actions::lua::vexmor::catalogexport::deltaexport {

class vexmorClient;

struct ExportResult {
  std::string TablePath;       // as given
  std::string ExportPath;      // the export base without trailing "/", then "/_delta_log"
  int64_t CheckpointVer = -1;  // -1: no checkpoint exported
  int JSONVersions = 0;
  int CompactedFiles = 0;
  int ChecksumFiles = 0;  // written; skipped ones not counted
  // The newest metaData value: the last of the exported commits, else the checkpoint's last;
  // empty when neither holds one.
  std::string Metadata;
  std::vector<std::string> UnknownFeatures;  // distinct, ascending
};

// Reads everything at repository and ref; table_path is the table's directory (a leading "/" or
// not). The writer gets, in order: sidecars, checkpoint parts, "_last_checkpoint", commits by
// ascending version, compacted logs, version checksums. export_base only names ExportPath.
Result<ExportResult> Export(const Context& ctx, std::string_view repository, std::string_view ref,
                            std::string_view table_path, const pathTransformer& transformer, const vexmorClient& client,
                            ExportWriter& writer, std::string_view export_base);

// A version checksum file with every "allFiles" entry's paths resolved as an "add" action's; the
// content unchanged, byte for byte, without an "allFiles" key (any case).
Result<std::string> rewriteVersionChecksum(std::string_view content, std::string_view table_path,
                                           const statPhysicalAddress& stat, const pathTransformer& transformer);

// Whether err is a checksum content that cannot be used (the file is then skipped): JSON that does
// not decode or is of the wrong kind, a path that does not resolve, an invalid deletion vector.
bool isChecksumContentErr(const Error& err);

}  // namespace vexmor::actions::lua::vexmor::catalogexport::deltaexport
