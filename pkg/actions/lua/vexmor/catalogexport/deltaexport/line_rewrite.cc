/*
 * Turns the table-relative paths in Delta log lines into physical addresses and, when sizes are
 * given, updates the sizes recorded for sidecar files. rewriteJSONLog splits the text and passes
 * each line to RewriteJSONLine, which hands the value of a file action to rewriteFileAction; that
 * one resolves the data path first and the deletion vector second. The sidecar functions come in
 * pairs, one for a line and one for the action inside it. No state is kept between calls, and the
 * first failing line ends the whole log.
 */
#include "pkg/actions/lua/vexmor/catalogexport/deltaexport/line_rewrite.h"

#include "pkg/actions/lua/vexmor/catalogexport/deltaexport/errors.h"
#include "pkg/actions/lua/vexmor/catalogexport/deltaexport/raw_json.h"
#include "platform/text/text.h"

namespace vexmor::actions::lua::vexmor::catalogexport::deltaexport {

// The views point into content, so its buffer must outlive them. "a\n\nb\r\n" gives "a" and "b\r":
// only "\n" ends a line, and a "\r" before it stays part of the line.
std::vector<std::string_view> splitJSONLines(std::string_view content) {
  std::vector<std::string_view> lines;
  while (true) {
    const size_t nl = content.find('\n');
    const std::string_view piece = content.substr(0, nl);
    if (!piece.empty()) lines.push_back(piece);
    // With no "\n" left, substr(0, npos) has taken the rest, so a last line without "\n" is not
    // lost.
    if (nl == std::string_view::npos) return lines;
    content.remove_prefix(nl + 1);
  }
}

Result<rewrittenAction> rewriteFileAction(std::string_view action, std::string_view kind, std::string_view table_path,
                                          const statPhysicalAddress& stat, const pathTransformer& transform) {
  const rewrittenAction unchanged{std::string(action), true};
  auto compact = compactRaw(action);
  // Compacting first lets a null with white space around it count as null. A failure of compactRaw
  // is not reported here; the text goes on to decodeRawObject.
  if (action.empty() || (compact && *compact == "null")) return unchanged;
  auto obj = decodeRawObject(action);
  if (!obj) return Fail(errors::Wrapf(obj.error(), "decode {}", kind));
  const auto path_key = obj->KeyFold("path");
  if (!path_key || *obj->Find(*path_key) == "null") return unchanged;
  auto path = decodeRawString(*obj->Find(*path_key));
  if (!path) return Fail(errors::Wrapf(path.error(), "decode {}.path", kind));
  const std::string lower = text::ToLowerASCII(kind);
  // kind is lowered for this test only; messages still show the key as it was written.
  const bool skip_missing = lower == "remove" || lower == "cdc";
  auto resolved = resolveAndTransformPath(*path, table_path, stat, kind, skip_missing, transform);
  if (!resolved) return Fail(resolved.error());
  // Leaving here also skips the deletion vector: a "remove" whose data file is gone keeps its
  // vector's path without a lookup.
  if (resolved->skipped) return unchanged;
  // Set uses the spelling that KeyFold found, so "Path" is replaced and no second "path" key
  // appears.
  if (Error err = obj->Set(*path_key, encodeRawString(resolved->address))) return Fail(err);
  if (const auto dv_key = obj->KeyFold("deletionVector"); dv_key && *obj->Find(*dv_key) != "null") {
    auto dv = rewriteDeletionVector(*obj->Find(*dv_key), table_path, stat, transform);
    if (!dv) return Fail(dv.error());
    if (Error err = obj->Set(*dv_key, *dv)) return Fail(err);
  }
  return rewrittenAction{obj->Encode(), false};
}

Result<rewrittenLine> RewriteJSONLine(std::string_view line, std::string_view table_path,
                                      const statPhysicalAddress& stat, const pathTransformer& transform) {
  auto first = firstTopLevelKey(line);
  if (!first) return Fail(first.error());
  // The whole line is decoded before the first key is judged, so a malformed line fails even when
  // it would have been passed on unchanged.
  auto obj = decodeRawObject(line);
  if (!obj) return Fail(obj.error());
  rewrittenLine out{std::string(line), ""};
  if (!*first) return out;
  const std::string* value = obj->Find(**first);
  if (value == nullptr) return out;
  const std::string& key = **first;
  // Keys are matched in exact case here, unlike "path" and "sidecar", which are looked up in any
  // case.
  if (key == "add" || key == "cdc" || key == "remove") {
    auto action = rewriteFileAction(*value, key, table_path, stat, transform);
    if (!action) return Fail(action.error());
    if (action->unchanged) return out;
    if (Error err = obj->Set(key, action->bytes)) return Fail(err);
    out.line = obj->Encode();
  } else if (key == "metaData") {
    out.metadata = *value;
  }
  return out;
}

Result<rewrittenLog> rewriteJSONLog(std::string_view content, std::string_view table_path,
                                    const statPhysicalAddress& stat, const pathTransformer& transform,
                                    const sidecarSizes& sizes) {
  rewrittenLog out;
  bool first = true;
  for (const std::string_view piece : splitJSONLines(content)) {
    auto rewritten = RewriteJSONLine(piece, table_path, stat, transform);
    if (!rewritten) return Fail(rewritten.error());
    std::string line = std::move(rewritten->line);
    // Without sizes no sidecar action is decoded, so one that lacks a "path" fails only when sizes
    // are given.
    if (!sizes.empty()) {
      auto name = sidecarNameFromLine(piece);
      if (!name) return Fail(name.error());
      // patchSidecarLineSize encodes every line that has a sidecar again, so this check is what
      // keeps sidecars absent from sizes byte for byte.
      if (!name->empty() && sizes.contains(*name)) {
        // The patch works on line, not on piece, so a path rewritten above is kept.
        auto patched = patchSidecarLineSize(line, sizes);
        if (!patched) return Fail(patched.error());
        line = std::move(*patched);
      }
    }
    if (!rewritten->metadata.empty()) out.metadata = std::move(rewritten->metadata);
    if (!first) out.content += '\n';
    out.content += line;
    first = false;
  }
  return out;
}

Result<std::string> sidecarNameFromAction(std::string_view action) {
  auto obj = decodeRawObject(action);
  if (!obj) return Fail(obj.error());
  const std::string* path = obj->FindFold("path");
  if (path == nullptr) return Fail(Wrapw(ErrInvalidSidecarAction, "missing path"));
  return decodeRawString(*path);
}

Result<std::string> sidecarNameFromLine(std::string_view line) {
  auto obj = decodeRawObject(line);
  if (!obj) return Fail(obj.error());
  const std::string* sidecar = obj->FindFold("sidecar");
  // An empty name means "no sidecar" to rewriteJSONLog, not a failure.
  if (sidecar == nullptr) return std::string();
  return sidecarNameFromAction(*sidecar);
}

Result<std::string> patchSidecarAction(std::string_view action, const sidecarSizes& sizes) {
  auto obj = decodeRawObject(action);
  if (!obj) return Fail(obj.error());
  const std::string* path = obj->FindFold("path");
  if (path == nullptr) return std::string(action);
  auto name = decodeRawString(*path);
  if (!name) return Fail(name.error());
  auto size = sizes.find(*name);
  if (size == sizes.end()) return std::string(action);
  // An existing key such as "SizeInBytes" is overwritten under its own spelling; only when there
  // is none is "sizeInBytes" added.
  if (Error err = obj->Set(obj->KeyFold("sizeInBytes").value_or("sizeInBytes"), std::to_string(size->second))) {
    return Fail(err);
  }
  return obj->Encode();
}

Result<std::string> patchSidecarLineSize(std::string_view line, const sidecarSizes& sizes) {
  auto obj = decodeRawObject(line);
  if (!obj) return Fail(obj.error());
  const auto key = obj->KeyFold("sidecar");
  if (!key) return std::string(line);
  auto patched = patchSidecarAction(*obj->Find(*key), sizes);
  if (!patched) return Fail(patched.error());
  if (Error err = obj->Set(*key, *patched)) return Fail(err);
  return obj->Encode();
}

}  // namespace vexmor::actions::lua::vexmor::catalogexport::deltaexport
