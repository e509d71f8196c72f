#pragma once
// The checkpoint that discovery chose, as the checkpoint export reads it.

#include <cstdint>
#include <string>
#include <vector>

namespace vexmor::actions::lua::vexmor::catalogexport::deltaexport {

// The shape of a checkpoint file name; None is not a checkpoint name.
enum class checkpointKind : int {
  None = 0,
  Classic = 1,      // <v>.checkpoint.parquet
  UUIDParquet = 2,  // <v>.checkpoint.<id>.parquet
  UUIDJSON = 3,     // <v>.checkpoint.<id>.json (JSON lines)
  MultiPart = 4,    // <v>.checkpoint.<part>.<parts>.parquet
};

struct checkpointFile {
  int64_t version = -1;
  std::vector<std::string> fileNames;  // inside _delta_log; the parts in listing order for MultiPart
  checkpointKind kind = checkpointKind::None;
  std::string lastCheckpoint;  // the raw "_last_checkpoint", kept for its rewrite
};

}  // namespace vexmor::actions::lua::vexmor::catalogexport::deltaexport
