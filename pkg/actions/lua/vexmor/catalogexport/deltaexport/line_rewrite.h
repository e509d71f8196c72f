#pragma once
// Rewriting the file paths of Delta log lines to physical addresses. Only what is rewritten is
// encoded again (by the rules of raw_json.h); every line or action that needs no change is passed
// on byte for byte.

#include <map>
#include <string>
#include <string_view>

#include "pkg/actions/lua/vexmor/catalogexport/deltaexport/path_resolution.h"
#include "platform/errors/errors.h"

namespace vexmor::actions::lua::vexmor::catalogexport::deltaexport {

// Sidecar file name (inside "_sidecars") to the byte size of its rewritten file.
using sidecarSizes = std::map<std::string, int64_t>;

struct rewrittenLine {
  std::string line;
  std::string metadata;  // the raw value of the line's "metaData" action; empty otherwise
};
// One log line: an "add", "cdc" or "remove" first key has its action rewritten; a "metaData"
// first key gives the metadata. Only the first key is looked at.
Result<rewrittenLine> RewriteJSONLine(std::string_view line, std::string_view table_path,
                                      const statPhysicalAddress& stat, const pathTransformer& transform);

struct rewrittenAction {
  std::string bytes;  // the input itself when unchanged
  bool unchanged = false;
};
// One action's value of kind "add", "remove" or "cdc" (as its key reads): its "path" (any case)
// becomes the physical address, its deletion vector's file too. The data file of a "remove" or
// "cdc" may be missing: the action is then unchanged.
Result<rewrittenAction> rewriteFileAction(std::string_view action, std::string_view kind, std::string_view table_path,
                                          const statPhysicalAddress& stat, const pathTransformer& transform);

struct rewrittenLog {
  std::string content;
  std::string metadata;  // the last "metaData" value met; empty when none
};
// A whole JSON-lines file (commit, compacted log, JSON checkpoint): every non-empty line
// rewritten, joined with "\n" and no "\n" after the last. With sidecar sizes, sidecar lines get
// the size of their rewritten file.
Result<rewrittenLog> rewriteJSONLog(std::string_view content, std::string_view table_path,
                                    const statPhysicalAddress& stat, const pathTransformer& transform,
                                    const sidecarSizes& sizes = {});

// The "path" of a sidecar action (null gives ""); ErrInvalidSidecarAction without one.
Result<std::string> sidecarNameFromAction(std::string_view action);
// The sidecar name of a line's "sidecar" action (any case); empty when the line has none.
Result<std::string> sidecarNameFromLine(std::string_view line);
// A sidecar action with "sizeInBytes" (any case) set to its file's size when sizes hold its name.
Result<std::string> patchSidecarAction(std::string_view action, const sidecarSizes& sizes);
Result<std::string> patchSidecarLineSize(std::string_view line, const sidecarSizes& sizes);

// The lines of a JSON-lines file, empty ones dropped.
std::vector<std::string_view> splitJSONLines(std::string_view content);

}  // namespace vexmor::actions::lua::vexmor::catalogexport::deltaexport
