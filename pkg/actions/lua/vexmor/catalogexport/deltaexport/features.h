#pragma once
// The table features that a Delta table declares in its protocol actions ("readerFeatures",
// "writerFeatures"), judged for export: known features pass, refused ones (which an outside
// engine could not read correctly from an exported log) stop the export with
// ErrUnsupportedTableFeature before anything is written, and any other name is reported back as
// unknown. Names compare exactly, case included.

#include <string>
#include <string_view>
#include <vector>

#include "platform/context/context.h"
#include "platform/errors/errors.h"

namespace vexmor::actions::lua::vexmor::catalogexport::deltaexport {

class checkpointParquet;
class vexmorClient;
struct fetchedCheckpoint;

// Each of these returns the unknown names in the order met (repeats kept), or the first error.
Result<std::vector<std::string>> checkFeaturesFromProtocolAction(std::string_view protocol);
// A line without a "protocol" key (any case) declares nothing.
Result<std::vector<std::string>> checkFeaturesFromLogLine(std::string_view line);
Result<std::vector<std::string>> unknownFeaturesFromJSONLog(std::string_view content);
// Over the first column named "protocol" (any case).
Result<std::vector<std::string>> unknownFeaturesFromTable(const checkpointParquet& table);

// The checkpoint's parts (when there is one), then the files of each list in order, fetched from
// the table's _delta_log at repository and ref. Sidecars are not scanned.
Result<std::vector<std::string>> scanTableFeatures(const Context& ctx, const vexmorClient& client,
                                                   std::string_view repository, std::string_view ref,
                                                   std::string_view table_path, const fetchedCheckpoint* checkpoint,
                                                   const std::vector<std::vector<std::string>>& file_lists);

// Distinct names in ascending byte order.
std::vector<std::string> dedupeSortedFeatures(std::vector<std::string> names);

}  // namespace vexmor::actions::lua::vexmor::catalogexport::deltaexport
