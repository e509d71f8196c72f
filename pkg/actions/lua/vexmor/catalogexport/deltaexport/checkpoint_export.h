#pragma once
// The checkpoint that discovery chose: fetched once (so that the feature scan can read it) and
// then written, sidecars first, then every part with the sidecars' new sizes, then
// "_last_checkpoint" with the parts' new total size.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/actions/lua/vexmor/catalogexport/deltaexport/checkpoint_file.h"
#include "pkg/actions/lua/vexmor/catalogexport/deltaexport/checkpoint_parquet.h"
#include "pkg/actions/lua/vexmor/catalogexport/deltaexport/path_resolution.h"
#include "platform/context/context.h"
#include "platform/errors/errors.h"

namespace vexmor::actions::lua::vexmor::catalogexport::deltaexport {

class ExportWriter;
class vexmorClient;

// Every part in memory, as bytes and, for Parquet parts, opened (released with the object).
struct fetchedCheckpoint {
  checkpointFile file;
  std::vector<std::string> contents;                         // in part order
  std::vector<std::unique_ptr<checkpointParquet>> parquets;  // per part; null for a JSON part
  std::vector<std::string> sidecars;                         // names the parts list, in order met
};

// Fetches every part of checkpoint (none: no checkpoint was chosen, and the result is none).
// Parquet parts are opened and their sidecar names read; a JSON part's sidecar lines are read.
// A sidecar name that is not a plain relative path below "_sidecars" is ErrInvalidSidecarAction;
// a checkpoint kind that is neither is ErrUnsupportedCheckpointFormat.
Result<std::optional<fetchedCheckpoint>> fetchCheckpoint(const Context& ctx, const vexmorClient& client,
                                                         std::string_view repository, std::string_view ref,
                                                         std::string_view table_path,
                                                         const std::optional<checkpointFile>& checkpoint);

// Writes the sidecars, the parts and "_last_checkpoint", rewritten; returns the last non-empty
// "metaData" value of the parts (empty when none).
Result<std::string> exportCheckpoint(const Context& ctx, const vexmorClient& client, std::string_view repository,
                                     std::string_view ref, std::string_view table_path,
                                     const pathTransformer& transform, ExportWriter& writer,
                                     const statPhysicalAddress& stat, const fetchedCheckpoint& checkpoint);

// Fetches, rewrites and writes each sidecar; returns the size of each as written.
Result<sidecarSizes> exportSidecars(const Context& ctx, const vexmorClient& client, std::string_view repository,
                                    std::string_view ref, std::string_view table_path, const pathTransformer& transform,
                                    ExportWriter& writer, const statPhysicalAddress& stat,
                                    const std::vector<std::string>& names);

// "_last_checkpoint" with "sizeInBytes" (any case) set to total_size and "checksum" removed; the
// bytes unchanged when it has no "sizeInBytes".
Result<std::string> rewriteLastCheckpoint(std::string_view raw, int64_t total_size);

// The sidecar names of a JSON checkpoint's lines (empty names left out), and of a Parquet part's
// "sidecar" column (non-null rows, every name kept).
Result<std::vector<std::string>> sidecarNamesFromJSON(std::string_view content);
Result<std::vector<std::string>> sidecarNamesFromTable(const checkpointParquet& table);

}  // namespace vexmor::actions::lua::vexmor::catalogexport::deltaexport
