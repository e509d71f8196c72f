/*
 * Exports the Delta log of one table: finds its files, rewrites the entries that refer to data
 * files and hands the results to the writer. Export reads the checkpoint and scans the logs for
 * table features first, then writes the checkpoint, the commits, the compacted logs and the
 * checksums in that order. The first error that is not skipped ends the run, and Export does not
 * take back files already written. The metadata it reports comes from the checkpoint unless a
 * commit holds newer metadata.
 */
#include "pkg/actions/lua/vexmor/catalogexport/deltaexport/export.h"

#include <fmt/format.h>

#include "pkg/actions/lua/vexmor/catalogexport/deltaexport/checkpoint_export.h"
#include "pkg/actions/lua/vexmor/catalogexport/deltaexport/client.h"
#include "pkg/actions/lua/vexmor/catalogexport/deltaexport/errors.h"
#include "pkg/actions/lua/vexmor/catalogexport/deltaexport/features.h"
#include "pkg/actions/lua/vexmor/catalogexport/deltaexport/line_rewrite.h"
#include "pkg/actions/lua/vexmor/catalogexport/deltaexport/log_discovery.h"
#include "pkg/actions/lua/vexmor/catalogexport/deltaexport/log_file.h"
#include "pkg/actions/lua/vexmor/catalogexport/deltaexport/raw_json.h"
#include "pkg/logging/logging.h"
#include "platform/text/text.h"

namespace vexmor::actions::lua::vexmor::catalogexport::deltaexport {
namespace {

namespace logging = ::vexmor::logging;

constexpr std::string_view kLogDir = "_delta_log";

// Everything one export reads from and writes to.
struct exportRun {
  // The references and views borrow from Export's arguments and locals, so a run must not outlive
  // that call.
  const Context& ctx;
  std::string_view repository;
  std::string_view ref;
  std::string_view table_path;
  const pathTransformer& transformer;
  const vexmorClient& client;
  ExportWriter& writer;
  const statPhysicalAddress& stat;
};

// The writer gets names relative to the table, such as "_delta_log/00000000000000000003.json"; the
// export base is not part of them.
std::string LogFile(std::string_view name) { return fmt::format("{}/{}", kLogDir, name); }

// Fetches, rewrites and writes each file in order; the last metadata the files hold.
Result<std::string> exportJSONLogs(const exportRun& run, const std::vector<std::string>& names) {
  std::string metadata;
  for (const auto& name : names) {
    // Cancellation is looked at before each file, so a cancelled run stops between files and keeps
    // those already handed over.
    if (Error err = run.ctx.Err()) return Fail(err);
    auto content = fetchDeltaLogFile(run.client, run.repository, run.ref, run.table_path, name);
    if (!content) return Fail(content.error());
    auto rewritten = rewriteJSONLog(*content, run.table_path, run.stat, run.transformer);
    if (!rewritten) return Fail(rewritten.error());
    if (Error err = run.writer.WriteFile(LogFile(name), rewritten->content)) return Fail(err);
    // A file without metadata must not erase what an earlier one gave. If commits 0 and 4 hold
    // metadata and 5 does not, the result is that of 4, which is right only while names are in
    // ascending order.
    if (!rewritten->metadata.empty()) metadata = std::move(rewritten->metadata);
  }
  return metadata;
}

// Carries the count and the error together; the caller has to test err first, as written may be
// above zero when a later file failed.
struct checksumCount {
  int written = 0;
  Error err;
};

// A missing checksum, or one whose content cannot be used, is skipped with a warning.
checksumCount exportVersionChecksums(const exportRun& run, const std::vector<std::string>& names) {
  checksumCount count;
  const logging::Logger log = logging::FromContext(run.ctx).WithField("component", "delta_exporter");
  for (const auto& name : names) {
    if ((count.err = run.ctx.Err())) return count;
    const std::string path = deltaLogPath(run.table_path, name);
    // GetObject is called directly because fetchDeltaLogFile turns every status but 200 into an
    // error, and a 404 has to be told apart here.
    auto answer = run.client.GetObject(run.repository, run.ref, path);
    if (!answer) {
      count.err = answer.error();
      return count;
    }
    if (answer->status == 404) {
      log.WithField("checksum", name).Warn("skipping missing version checksum");
      continue;
    }
    // Only 404 means that the checksum is absent. Another status says nothing about the content,
    // so it ends the export instead of being skipped.
    if (answer->status != 200) {
      count.err = Wrapw(ErrUnexpectedStatus, "get version checksum {} status {}", text::Quote(path), answer->status);
      return count;
    }
    auto rewritten = rewriteVersionChecksum(answer->body, run.table_path, run.stat, run.transformer);
    if (!rewritten) {
      // Unusable content costs just this one checksum, but an error of another kind, such as
      // ErrUnexpectedStatus, is passed on.
      if (!isChecksumContentErr(rewritten.error())) {
        count.err = rewritten.error();
        return count;
      }
      log.WithField("checksum", name)
          .WithError(rewritten.error())
          .Warn("skipping version checksum with unusable content");
      continue;
    }
    if ((count.err = run.writer.WriteFile(LogFile(name), *rewritten))) return count;
    // Counted after the write succeeds, so three listed checksums with one missing give 2.
    ++count.written;
  }
  return count;
}

}  // namespace

// Decides whether a bad checksum is skipped or ends the export. Wrapped errors match too, and an
// error value not listed here counts as fatal, so a new kind of content error has to be added to
// the list.
bool isChecksumContentErr(const Error& err) {
  for (const Error* target :
       {&ErrJSONSyntax, &ErrJSONType, &ErrResolvePath, &ErrInvalidTableRelativePath, &ErrInvalidDeletionVector}) {
    if (errors::Is(err, *target)) return true;
  }
  return false;
}

Result<std::string> rewriteVersionChecksum(std::string_view content, std::string_view table_path,
                                           const statPhysicalAddress& stat, const pathTransformer& transformer) {
  auto object = decodeRawObject(content);
  if (!object) return Fail(object.error());
  const auto key = object->KeyFold("allFiles");
  // Without a file list there is nothing to rewrite, and the content is returned byte for byte
  // instead of being encoded again.
  if (!key) return std::string(content);
  auto files = decodeRawArray(*object->Find(*key));
  if (!files) return Fail(files.error());
  // A JSON null and an empty array are kept apart: null is written back as null, an empty array as
  // "[]".
  std::string list = "null";
  if (*files) {
    list = "[";
    for (const auto& file : **files) {
      auto rewritten = rewriteFileAction(file, "add", table_path, stat, transformer);
      if (!rewritten) return Fail(rewritten.error());
      // The list starts as the single character "[", so a longer one already holds an element and
      // needs a comma.
      if (list.size() > 1) list += ",";
      list += rewritten->bytes;
    }
    list += "]";
  }
  // Set uses the key that KeyFold returned, so the new list replaces the old value under the same
  // key and no second member appears.
  if (Error err = object->Set(*key, list)) return Fail(err);
  return object->Encode();
}

Result<ExportResult> Export(const Context& ctx, std::string_view repository, std::string_view ref,
                            std::string_view table_path, const pathTransformer& transformer, const vexmorClient& client,
                            ExportWriter& writer, std::string_view export_base) {
  auto contents = discoverDeltaLog(table_path, client, repository, ref);
  if (!contents) return Fail(contents.error());
  const statPhysicalAddress stat = newStatPhysicalAddress(client, std::string(repository), std::string(ref));
  // Released when the export returns, on every path.
  auto fetched = fetchCheckpoint(ctx, client, repository, ref, table_path, contents->checkpoint);
  // Success can still mean that there is no checkpoint, hence the null pointer given to the scan
  // and the test before exportCheckpoint.
  if (!fetched) return Fail(fetched.error());

  std::vector<std::string> commits;
  commits.reserve(contents->jsonVersions.size());
  // Commit names are padded to 20 digits: version 7 becomes 00000000000000000007.json.
  for (const int64_t version : contents->jsonVersions) commits.push_back(fmt::format("{:020d}.json", version));

  // A refused feature anywhere ends the export here, before the first write.
  auto unknown = scanTableFeatures(ctx, client, repository, ref, table_path, *fetched ? &**fetched : nullptr,
                                   {commits, contents->compactedFiles});
  if (!unknown) return Fail(unknown.error());

  const exportRun run{ctx, repository, ref, table_path, transformer, client, writer, stat};
  ExportResult result;
  result.TablePath = std::string(table_path);
  std::string_view base = export_base;
  while (base.ends_with('/')) base.remove_suffix(1);
  result.ExportPath = fmt::format("{}/{}", base, kLogDir);
  if (*fetched) {
    auto metadata = exportCheckpoint(ctx, client, repository, ref, table_path, transformer, writer, stat, **fetched);
    if (!metadata) return Fail(metadata.error());
    result.CheckpointVer = contents->checkpoint->version;
    result.Metadata = std::move(*metadata);
  }
  auto metadata = exportJSONLogs(run, commits);
  if (!metadata) return Fail(metadata.error());
  // Commits without metadata leave the checkpoint's in place; with neither source the field keeps
  // its initial value.
  if (!metadata->empty()) result.Metadata = std::move(*metadata);
  // Compacted logs repeat what the commits say; their metadata is not the table's newest.
  if (auto compacted = exportJSONLogs(run, contents->compactedFiles); !compacted) return Fail(compacted.error());
  const checksumCount checksums = exportVersionChecksums(run, contents->crcFiles);
  if (checksums.err) return Fail(checksums.err);

  // This is the number of commit files exported, not the latest version.
  result.JSONVersions = static_cast<int>(commits.size());
  result.CompactedFiles = static_cast<int>(contents->compactedFiles.size());
  result.ChecksumFiles = checksums.written;
  result.UnknownFeatures = dedupeSortedFeatures(std::move(*unknown));
  return result;
}

}  // namespace vexmor::actions::lua::vexmor::catalogexport::deltaexport
