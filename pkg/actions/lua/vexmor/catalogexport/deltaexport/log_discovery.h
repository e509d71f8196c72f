#pragma once
// Which files of a table's "_delta_log" make up the log an export copies: the checkpoint that
// "_last_checkpoint" names, the commits from its version on, the compacted logs after it and the
// version checksums. Only the last element of each listed name is read; no listed file is opened.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/actions/lua/vexmor/catalogexport/deltaexport/checkpoint_file.h"
#include "platform/errors/errors.h"

namespace vexmor::actions::lua::vexmor::catalogexport::deltaexport {

class vexmorClient;

// "_last_checkpoint" as far as discovery reads it; the other keys stay in the raw bytes.
struct checkpointInfo {
  int64_t Version = 0;
  int64_t Size = 0;  // read, not used
  struct {
    std::string Path;
  } V2Checkpoint;
};

struct deltaLogContents {
  std::optional<checkpointFile> checkpoint;
  std::vector<int64_t> jsonVersions;        // ascending
  std::vector<std::string> compactedFiles;  // listing order
  std::vector<std::string> crcFiles;        // listing order
};

// One listing pass: files every listed path against the checkpoint version V.
class deltaLogDiscovery {
 public:
  // v: the version "_last_checkpoint" names, -1 without one; v2_path: its "v2Checkpoint" path.
  deltaLogDiscovery(int64_t v, std::string v2_path) : v_(v), v2_path_(std::move(v2_path)) {}

  void classify(std::string_view listed_path);
  // After the last page: the contents, or why version V has no usable checkpoint. The raw
  // "_last_checkpoint" is attached to the checkpoint when there is one.
  Result<deltaLogContents> finish(std::string last_checkpoint) &&;

 private:
  deltaLogContents contents_;
  int64_t v_;
  std::string v2_path_;
  std::vector<std::string> multi_part_;
  Error name_error_;  // the first unusable checkpoint name of version V
};

// A signed 64-bit decimal with an optional sign, nothing else.
std::optional<int64_t> parseInt64(std::string_view s);

// Go's path.Base: the last element after trailing "/" are removed; "" gives ".", "/" gives "/".
std::string_view baseName(std::string_view path);

Result<checkpointInfo> parseLastCheckpoint(std::string_view raw);

struct classifiedCheckpoint {
  int64_t version = -1;
  checkpointKind kind = checkpointKind::None;
  Error err;
};
// Kind None with version -1 and no error when the name is not a checkpoint name; kind None with
// the version and ErrUnsupportedCheckpointFormat for a checkpoint name of no known shape.
classifiedCheckpoint classifyCheckpointFile(std::string_view name);

struct compactedRange {
  int64_t start = 0;
  int64_t end = 0;
};
// <start>.<end>.compacted.json
std::optional<compactedRange> compactedLogRange(std::string_view name);
// <version>.crc
std::optional<int64_t> versionChecksumVersion(std::string_view name);
// The text before the first "." as a decimal, or -1.
int64_t parseVersionFromFileName(std::string_view name);

// Reads "_last_checkpoint" and lists the table's _delta_log at repository and ref through the
// client, 1000 names a page.
Result<deltaLogContents> discoverDeltaLog(std::string_view table_path, const vexmorClient& client,
                                          std::string_view repository, std::string_view ref);

}  // namespace vexmor::actions::lua::vexmor::catalogexport::deltaexport
