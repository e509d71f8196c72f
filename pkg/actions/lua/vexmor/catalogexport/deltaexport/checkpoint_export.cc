/*
 * Copies a Delta table's checkpoint from a repository ref to an export location, rewriting the
 * files on the way. fetchCheckpoint loads the checkpoint files into memory and gathers the sidecar
 * names they mention; exportCheckpoint takes that result and does the writing. Its order follows
 * the data: sidecars first, because their rewritten sizes go into the checkpoint files, then those
 * files, then _last_checkpoint, which needs their total size. The first error ends the run, so
 * _last_checkpoint is written only after everything before it succeeded.
 */
#include "pkg/actions/lua/vexmor/catalogexport/deltaexport/checkpoint_export.h"

#include "pkg/actions/lua/vexmor/catalogexport/deltaexport/client.h"
#include "pkg/actions/lua/vexmor/catalogexport/deltaexport/errors.h"
#include "pkg/actions/lua/vexmor/catalogexport/deltaexport/line_rewrite.h"
#include "pkg/actions/lua/vexmor/catalogexport/deltaexport/log_file.h"
#include "pkg/actions/lua/vexmor/catalogexport/deltaexport/raw_json.h"
#include "pkg/actions/lua/vexmor/catalogexport/deltaexport/writer.h"
#include "platform/fspath/fspath.h"
#include "platform/text/text.h"

namespace vexmor::actions::lua::vexmor::catalogexport::deltaexport {
namespace {

// GETs a log file, failing with "<what> \"<path>\" status <n>" on a status other than 200.
Result<std::string> Get(const vexmorClient& client, std::string_view repository, std::string_view ref,
                        std::string_view table_path, std::string_view name, std::string_view what) {
  const std::string path = deltaLogPath(table_path, name);
  auto answer = client.GetObject(repository, ref, path);
  if (!answer) return Fail(answer.error());
  if (answer->status != 200) {
    return Fail(Wrapw(ErrUnexpectedStatus, "{} {} status {}", what, text::Quote(path), answer->status));
  }
  return std::move(answer->body);
}

// A sidecar name comes from the checkpoint's content and becomes both a path read in the
// repository and a path written at the export location, so it must stay inside "_sidecars".
Error CheckSidecarName(const std::string& name) {
  if (fspath::IsPlainRelative(name)) return {};
  return Wrapw(ErrInvalidSidecarAction, "path {} is not a file name inside _sidecars", text::Quote(name));
}

// False does not imply JSON: fetchCheckpoint tests for UUIDJSON separately and refuses any kind
// that is left.
bool IsParquet(checkpointKind kind) {
  return kind == checkpointKind::Classic || kind == checkpointKind::UUIDParquet || kind == checkpointKind::MultiPart;
}

}  // namespace

Result<std::vector<std::string>> sidecarNamesFromJSON(std::string_view content) {
  std::vector<std::string> names;
  for (const std::string_view line : splitJSONLines(content)) {
    auto name = sidecarNameFromLine(line);
    if (!name) return Fail(name.error());
    // Lines that yield an empty name are skipped, so the result may be shorter than the number of
    // lines.
    if (!name->empty()) names.push_back(std::move(*name));
  }
  return names;
}

Result<std::vector<std::string>> sidecarNamesFromTable(const checkpointParquet& table) {
  std::vector<std::string> names;
  const auto column = table.column("sidecar", false);
  // A checkpoint without a sidecar column is valid and gives an empty list, not an error.
  if (!column) return names;
  for (size_t r = 0; r < table.numRows(); ++r) {
    const std::string value = table.chunkedValueJSON(*column, r);
    // Rows hold different kinds of action, so a row that is not a sidecar shows up here as the
    // JSON text null.
    if (value == "null") continue;
    auto name = sidecarNameFromAction(value);
    if (!name) return Fail(name.error());
    names.push_back(std::move(*name));
  }
  return names;
}

Result<std::optional<fetchedCheckpoint>> fetchCheckpoint(const Context& ctx, const vexmorClient& client,
                                                         std::string_view repository, std::string_view ref,
                                                         std::string_view table_path,
                                                         const std::optional<checkpointFile>& checkpoint) {
  // Having no checkpoint is a success with an empty optional, which callers can tell apart from a
  // failed read.
  if (!checkpoint) return std::optional<fetchedCheckpoint>();
  fetchedCheckpoint fetched{*checkpoint, {}, {}, {}};
  for (const std::string& name : checkpoint->fileNames) {
    // Checked before each download, so a cancelled run stops between files and returns no partial
    // result.
    if (Error err = ctx.Err()) return Fail(err);
    auto bytes = Get(client, repository, ref, table_path, name, "get checkpoint");
    if (!bytes) return Fail(bytes.error());
    std::unique_ptr<checkpointParquet> parquet;
    Result<std::vector<std::string>> names;
    if (IsParquet(checkpoint->kind)) {
      auto opened = openCheckpointParquet(*bytes);
      if (!opened) return Fail(opened.error());
      parquet = std::move(*opened);
      names = sidecarNamesFromTable(*parquet);
    } else if (checkpoint->kind == checkpointKind::UUIDJSON) {
      names = sidecarNamesFromJSON(*bytes);
    } else {
      return Fail(Wrapw(ErrUnsupportedCheckpointFormat, "checkpoint {}", text::Quote(name)));
    }
    if (!names) return Fail(names.error());
    // Names are checked as soon as they are parsed, so one bad name fails the fetch before any
    // sidecar is requested or exported.
    for (const auto& sidecar : *names) {
      if (Error err = CheckSidecarName(sidecar)) return Fail(err);
    }
    fetched.contents.push_back(std::move(*bytes));
    // Pushed for JSON files too, as a null pointer, so that contents[i], parquets[i] and
    // fileNames[i] all describe the same file. exportCheckpoint relies on this shared index.
    fetched.parquets.push_back(std::move(parquet));
    // Names from all checkpoint files form one flat list in file order, repeats included: parts
    // naming {a, b} and {b} give a, b, b.
    fetched.sidecars.insert(fetched.sidecars.end(), names->begin(), names->end());
  }
  return std::optional(std::move(fetched));
}

Result<sidecarSizes> exportSidecars(const Context& ctx, const vexmorClient& client, std::string_view repository,
                                    std::string_view ref, std::string_view table_path, const pathTransformer& transform,
                                    ExportWriter& writer, const statPhysicalAddress& stat,
                                    const std::vector<std::string>& names) {
  sidecarSizes sizes;
  for (const std::string& name : names) {
    if (Error err = ctx.Err()) return Fail(err);
    // The names arrive as a plain argument, so they are checked again here, before they become
    // part of a read path and a write path.
    if (Error err = CheckSidecarName(name)) return Fail(err);
    auto bytes = Get(client, repository, ref, table_path, "_sidecars/" + name, "get sidecar");
    if (!bytes) return Fail(bytes.error());
    auto rewritten = rewriteParquet(std::move(*bytes), table_path, stat, transform, {});
    if (!rewritten) return Fail(rewritten.error());
    if (Error err = writer.WriteFile(fspath::JoinPath({"_delta_log", "_sidecars", name}), rewritten->bytes)) {
      return Fail(err);
    }
    // The size is taken after the rewrite, since changed paths can change the length, and is keyed
    // by the bare name without "_sidecars/". A repeated name is exported again and overwrites its
    // entry.
    sizes[name] = static_cast<int64_t>(rewritten->bytes.size());
  }
  return sizes;
}

Result<std::string> exportCheckpoint(const Context& ctx, const vexmorClient& client, std::string_view repository,
                                     std::string_view ref, std::string_view table_path,
                                     const pathTransformer& transform, ExportWriter& writer,
                                     const statPhysicalAddress& stat, const fetchedCheckpoint& checkpoint) {
  // Must finish before the loop below, because each checkpoint file is rewritten with the complete
  // size map.
  auto sizes = exportSidecars(ctx, client, repository, ref, table_path, transform, writer, stat, checkpoint.sidecars);
  if (!sizes) return Fail(sizes.error());
  int64_t total = 0;
  std::string metadata;
  for (size_t i = 0; i < checkpoint.contents.size(); ++i) {
    if (Error err = ctx.Err()) return Fail(err);
    std::string bytes, part_metadata;
    // A non-null entry marks a parquet file, rewritten from its already opened table; otherwise
    // the raw contents are rewritten as JSON lines.
    if (i < checkpoint.parquets.size() && checkpoint.parquets[i] != nullptr) {
      auto rewritten = checkpoint.parquets[i]->rewrite(table_path, stat, transform, *sizes);
      if (!rewritten) return Fail(rewritten.error());
      bytes = std::move(rewritten->bytes);
      part_metadata = std::move(rewritten->metadata);
    } else {
      auto rewritten = rewriteJSONLog(checkpoint.contents[i], table_path, stat, transform, *sizes);
      if (!rewritten) return Fail(rewritten.error());
      bytes = std::move(rewritten->content);
      part_metadata = std::move(rewritten->metadata);
    }
    Error written = writer.WriteFile(fspath::JoinPath({"_delta_log", checkpoint.file.fileNames[i]}), bytes);
    // Counts the rewritten checkpoint files only: parts of 700 and 500 bytes give 1200, whatever
    // the sidecars weigh.
    total += static_cast<int64_t>(bytes.size());
    // Parts without metadata leave the value alone, so the last non-empty one is returned, or an
    // empty string if no part had any.
    if (!part_metadata.empty()) metadata = std::move(part_metadata);
    if (written) return Fail(written);
  }
  auto last = rewriteLastCheckpoint(checkpoint.file.lastCheckpoint, total);
  if (!last) return Fail(last.error());
  if (Error err = writer.WriteFile("_delta_log/_last_checkpoint", *last)) return Fail(err);
  return metadata;
}

Result<std::string> rewriteLastCheckpoint(std::string_view raw, int64_t total_size) {
  auto obj = decodeRawObject(raw);
  if (!obj) return Fail(obj.error());
  const auto size_key = obj->KeyFold("sizeInBytes");
  // Without a recorded size there is nothing to update, so the input is returned byte for byte,
  // including any checksum.
  if (!size_key) return std::string(raw);
  // Set reuses the key KeyFold found, so the field is replaced under its existing spelling and not
  // added a second time.
  if (Error err = obj->Set(*size_key, std::to_string(total_size))) return Fail(err);
  // The checksum covers the old content and would no longer match. With a total of 1200,
  // {"version":10,"sizeInBytes":500,"checksum":"x"} keeps version 10, gets sizeInBytes 1200 and
  // loses the checksum.
  if (const auto checksum = obj->KeyFold("checksum")) obj->Erase(*checksum);
  return obj->Encode();
}

}  // namespace vexmor::actions::lua::vexmor::catalogexport::deltaexport
