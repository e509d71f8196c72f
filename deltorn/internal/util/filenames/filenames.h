#pragma once
// Names of the files in a table's _delta_log/ directory, and the versions read back from them.
// Every query looks at the base name only: the text after the last "/".

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/errors/errors.h"

namespace deltorn::internal::util::filenames {

// The most parts a multi-part checkpoint may have here. The count comes from log content
// (_last_checkpoint, file names), so it bounds the list of names built from it.
inline constexpr int64_t kMaxCheckpointParts = 100000;

// "%020d.json".
std::string DeltaFile(std::string_view prefix, int64_t version);
// "%020d.checkpoint.parquet".
std::string CheckpointFileSingular(std::string_view prefix, int64_t version);
// prefix followed by "%020d.checkpoint.%010d.%010d.parquet" for parts 1..parts, in order. Fails
// for a count below 1 or above kMaxCheckpointParts.
vexmor::Result<std::vector<std::string>> CheckpointFileWithParts(std::string_view prefix, int64_t version,
                                                                 int64_t parts);

// Whether the base name contains (anywhere, unanchored) a match of
// \d+\.checkpoint(\.\d+\.\d+)?\.parquet.
bool IsCheckpointFile(std::string_view path);
// Whether the base name contains a match of \d+\.json, likewise unanchored.
bool IsDeltaFile(std::string_view path);

// The base name's text before its first "." as a signed decimal; 0 when it does not read as one.
int64_t CheckpointVersion(std::string_view path);
// The base name without a final ".json" as a signed decimal; 0 when it does not read as one.
int64_t DeltaVersion(std::string_view path);
// A checkpoint's CheckpointVersion, else a commit file's DeltaVersion, else an error whose text is
// the path wrapping ErrUnexpectedFileType.
vexmor::Result<int64_t> GetFileVersion(std::string_view path);
// For a base name of exactly five "."-separated parts, the fourth read as a decimal (0 when it
// does not read); none otherwise.
std::optional<int64_t> NumCheckpointParts(std::string_view path);

}  // namespace deltorn::internal::util::filenames
