/*
 * Collects the feature names that a table declares and sorts them into known, refused and unknown.
 * The judgement is made in checkFeaturesFromProtocolAction alone; the functions above it only find
 * protocol actions, in a log line, in a whole JSON log or in a checkpoint table's column.
 * scanTableFeatures applies them to the checkpoint and then to each listed file. Unknown names
 * gather in one vector with repeats, while the first error, a refusal included, travels straight
 * up and ends the scan.
 */
#include "pkg/actions/lua/vexmor/catalogexport/deltaexport/features.h"

#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "pkg/actions/lua/vexmor/catalogexport/deltaexport/checkpoint_export.h"
#include "pkg/actions/lua/vexmor/catalogexport/deltaexport/checkpoint_parquet.h"
#include "pkg/actions/lua/vexmor/catalogexport/deltaexport/errors.h"
#include "pkg/actions/lua/vexmor/catalogexport/deltaexport/line_rewrite.h"
#include "pkg/actions/lua/vexmor/catalogexport/deltaexport/log_file.h"
#include "pkg/actions/lua/vexmor/catalogexport/deltaexport/raw_json.h"

namespace vexmor::actions::lua::vexmor::catalogexport::deltaexport {
namespace {

// Built once, on the first call. A name listed here passes silently. It must not be in
// refusedFeatures as well, because this set is asked first and the refusal would then have no
// effect.
const std::set<std::string, std::less<>>& knownFeatures() {
  static const std::set<std::string, std::less<>> names = {
      "columnMapping",
      "deletionVectors",
      "timestampNtz",
      "typeWidening",
      "v2Checkpoint",
      "vacuumProtocolCheck",
      "variantType",
      "variantShredding",
      "geospatial",
      "appendOnly",
      "invariants",
      "checkConstraints",
      "changeDataFeed",
      "generatedColumns",
      "identityColumns",
      "rowTracking",
      "clustering",
      "domainMetadata",
      "inCommitTimestamp",
      "checkpointProtection",
      "allowColumnDefaults",
      "collations",
      "materializePartitionColumns",
      "typeWidening-preview",
      "variantType-preview",
      "variantShredding-preview",
      "geospatial-dev",
      "inCommitTimestamp-preview",
      "collations-preview",
  };
  return names;
}

// A name added here makes the export fail for each table whose scanned files declare it; a name in
// neither set is merely reported.
const std::set<std::string, std::less<>>& refusedFeatures() {
  static const std::set<std::string, std::less<>> names = {
      "icebergCompatV1",
      "icebergCompatV2",
      "icebergCompatV3",
      "icebergWriterCompatV1",
      "icebergNativeV4",
      "catalogManaged",
      "catalogOwned-preview",
      "coordinatedCommits-preview",
      "redirectReaderWriter-preview",
      "redirectWriterOnly-preview",
  };
  return names;
}

// A feature list of the protocol (any case of its key); null or absent is empty.
Error ReadFeatures(const rawObject& protocol, std::string_view key, std::vector<std::string>& out) {
  const std::string* raw = protocol.FindFold(key);
  if (raw == nullptr) return {};
  // Fails when the value is neither an array nor null, such as "readerFeatures":"x".
  auto list = decodeRawArray(*raw);
  if (!list) return list.error();
  // The decoding succeeded but the value was JSON null, which counts as no features.
  if (!*list) return {};
  for (const auto& element : **list) {
    auto name = decodeRawString(element);
    if (!name) return name.error();
    out.push_back(std::move(*name));
  }
  return {};
}

// Takes the Result by value, so that a check can be called right in the argument. On an error, the
// names gathered so far stay as they were.
Error Append(std::vector<std::string>& all, Result<std::vector<std::string>> more) {
  if (!more) return more.error();
  all.insert(all.end(), more->begin(), more->end());
  return {};
}

}  // namespace

std::vector<std::string> dedupeSortedFeatures(std::vector<std::string> names) {
  // std::unique drops only neighbouring repeats, so the sort has to come first. Bytes are
  // compared, which puts capitals ahead: {"b", "a", "b", "B"} becomes {"B", "a", "b"}.
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  return names;
}

Result<std::vector<std::string>> checkFeaturesFromProtocolAction(std::string_view protocol) {
  auto obj = decodeRawObject(protocol);
  if (!obj) return Fail(obj.error());
  std::vector<std::string> declared;
  // Both lists are read before a name is judged, so a malformed "writerFeatures" is reported even
  // if "readerFeatures" holds a refused name.
  if (Error err = ReadFeatures(*obj, "readerFeatures", declared)) return Fail(err);
  if (Error err = ReadFeatures(*obj, "writerFeatures", declared)) return Fail(err);
  std::vector<std::string> unknown, refused;
  for (auto& name : declared) {
    if (knownFeatures().contains(name)) continue;
    (refusedFeatures().contains(name) ? refused : unknown).push_back(std::move(name));
  }
  // Checked after the loop, so the message names each refused feature of this action once and in
  // order, as in "[catalogManaged icebergCompatV2]". The unknown names of the action are lost in
  // that case.
  if (!refused.empty()) {
    return Fail(Wrapw(ErrUnsupportedTableFeature, "[{}]", fmt::join(dedupeSortedFeatures(std::move(refused)), " ")));
  }
  return unknown;
}

Result<std::vector<std::string>> checkFeaturesFromLogLine(std::string_view line) {
  // The line is decoded before the key is looked up, so a line such as "[1]" is an error even
  // though it declares nothing.
  auto obj = decodeRawObject(line);
  if (!obj) return Fail(obj.error());
  const std::string* protocol = obj->FindFold("protocol");
  if (protocol == nullptr) return std::vector<std::string>();
  return checkFeaturesFromProtocolAction(*protocol);
}

Result<std::vector<std::string>> unknownFeaturesFromJSONLog(std::string_view content) {
  std::vector<std::string> all;
  for (const std::string_view line : splitJSONLines(content)) {
    if (Error err = Append(all, checkFeaturesFromLogLine(line))) return Fail(err);
  }
  return all;
}

Result<std::vector<std::string>> unknownFeaturesFromTable(const checkpointParquet& table) {
  std::vector<std::string> all;
  // A table without the column declares no features, which is not an error.
  const auto column = table.column("protocol", true);
  if (!column) return all;
  for (size_t r = 0; r < table.numRows(); ++r) {
    const std::string value = table.chunkedValueJSON(*column, r);
    // Rows that hold another kind of action have a null here. The others come as JSON text, so
    // they pass through the same check as a protocol action in a log line.
    if (value == "null") continue;
    if (Error err = Append(all, checkFeaturesFromProtocolAction(value))) return Fail(err);
  }
  return all;
}

Result<std::vector<std::string>> scanTableFeatures(const Context& ctx, const vexmorClient& client,
                                                   std::string_view repository, std::string_view ref,
                                                   std::string_view table_path, const fetchedCheckpoint* checkpoint,
                                                   const std::vector<std::vector<std::string>>& file_lists) {
  std::vector<std::string> all;
  if (checkpoint != nullptr) {
    for (size_t i = 0; i < checkpoint->contents.size(); ++i) {
      // parquets may be shorter than contents or hold a null pointer. Such a part is read as JSON
      // lines from its raw content.
      const bool parquet = i < checkpoint->parquets.size() && checkpoint->parquets[i] != nullptr;
      if (Error err = Append(all, parquet ? unknownFeaturesFromTable(*checkpoint->parquets[i])
                                          : unknownFeaturesFromJSONLog(checkpoint->contents[i]))) {
        return Fail(err);
      }
    }
  }
  for (const auto& names : file_lists) {
    for (const auto& name : names) {
      // Asked before each fetch, so a cancelled context stops the scan between files. With no
      // files listed it is not consulted at all.
      if (Error err = ctx.Err()) return Fail(err);
      // A listed file that cannot be fetched ends the scan: leaving it out could hide a refused
      // feature.
      auto content = fetchDeltaLogFile(client, repository, ref, table_path, name);
      if (!content) return Fail(content.error());
      if (Error err = Append(all, unknownFeaturesFromJSONLog(*content))) return Fail(err);
    }
  }
  return all;
}

}  // namespace vexmor::actions::lua::vexmor::catalogexport::deltaexport
