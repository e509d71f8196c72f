/*
 * Turns file references from a Delta log into the physical addresses of their objects. A relative
 * path is decoded and confined to the table directory, then looked up through a stat function, and
 * the address found is passed through the optional transformer. Deletion vector descriptors take
 * the same route after their file name has been worked out from the storage type. The path check
 * comes before the lookup, so a refused path causes no request.
 */
#include "pkg/actions/lua/vexmor/catalogexport/deltaexport/path_resolution.h"

#include "pkg/actions/lua/encoding/z85enc/z85enc.h"
#include "pkg/actions/lua/vexmor/catalogexport/deltaexport/client.h"
#include "pkg/actions/lua/vexmor/catalogexport/deltaexport/errors.h"
#include "pkg/actions/lua/vexmor/catalogexport/deltaexport/raw_json.h"
#include "pkg/api/apiruntime/url.h"
#include "platform/fspath/fspath.h"
#include "platform/text/text.h"

namespace vexmor::actions::lua::vexmor::catalogexport::deltaexport {
namespace {

// Z85 writes 4 bytes as 5 characters, so a 16-byte UUID takes 20.
constexpr size_t kEncodedUUIDChars = 20;

Error InvalidPath(std::string_view path) { return Wrapw(ErrInvalidTableRelativePath, "{}", text::Quote(path)); }

}  // namespace

statPhysicalAddress newStatPhysicalAddress(const vexmorClient& client, std::string repository, std::string ref) {
  // The strings are moved into the closure, but the client is held by reference.
  return [&client, repository = std::move(repository),
          ref = std::move(ref)](std::string_view repository_path) -> Result<statAnswer> {
    auto answer = client.StatObject(repository, ref, repository_path);
    if (!answer) return Fail(answer.error());
    // Another status is an answer, not an error, so that resolveAndTransformPath can decide
    // whether a 404 may be skipped. The body is left unread.
    if (answer->status != 200) return statAnswer{"", answer->status};
    auto address = PhysicalAddress(answer->body);
    if (!address) return Fail(address.error());
    return statAnswer{std::move(*address), 200};
  };
}

Result<std::string> PhysicalAddress(std::string_view stat_answer) {
  auto obj = decodeRawObject(stat_answer);
  if (!obj) return Fail(obj.error());
  std::string address;
  if (const std::string* raw = obj->FindFold("physical_address")) {
    auto decoded = decodeRawString(*raw);
    if (!decoded) return Fail(decoded.error());
    address = std::move(*decoded);
  }
  // The address stays empty when the key is absent, so one test covers both the absent and the
  // empty case.
  if (address.empty()) return Fail(ErrMissingPhysicalAddress);
  return address;
}

Result<std::string> resolveTableRelativePath(std::string_view table_path, std::string_view relative_path) {
  // Decoding comes before the checks so that they see the real path: "%2Fx" is refused as "/x" and
  // "%2E%2E/y" as "../y". A literal "+" is kept.
  auto decoded = api::apiruntime::Unescape(relative_path, false);
  if (!decoded) return Fail(decoded.error());
  if (decoded->empty()) return Fail(InvalidPath(relative_path));
  // Must be tested before joining, which would fold the extra slash and quietly place "/x" under
  // the table.
  if (decoded->starts_with('/')) return Fail(InvalidPath(*decoded));
  // Cleaning moves any climb to the front, where a prefix test finds it: "a/../x" becomes "x",
  // while "a/../../x" becomes "../x". A result of "." would name the table directory itself.
  const std::string cleaned = fspath::CleanPath(*decoded);
  if (cleaned == "." || cleaned == ".." || cleaned.starts_with("../")) return Fail(InvalidPath(*decoded));
  // Gives "/tables/t" for both "tables/t" and "/tables/t/", and "/" for an empty table path.
  const std::string root = fspath::CleanPath("/" + std::string(table_path));
  const std::string joined = fspath::CleanPath(root + "/" + cleaned);
  // The slash after the root keeps a sibling such as "/tables/t2" from passing as part of
  // "/tables/t". The root "/" already ends in one, and a second would match nothing.
  if (joined != root && !joined.starts_with(root == "/" ? root : root + "/")) return Fail(InvalidPath(*decoded));
  return joined;
}

Result<resolvedPath> resolveAndTransformPath(std::string_view relative_path, std::string_view table_path,
                                             const statPhysicalAddress& stat, std::string_view label, bool skip_missing,
                                             const pathTransformer& transform) {
  auto repository_path = resolveTableRelativePath(table_path, relative_path);
  if (!repository_path) return Fail(repository_path.error());
  auto answer = stat(*repository_path);
  if (!answer) return Fail(answer.error());
  if (answer->status == 200) return resolvedPath{transform ? transform(answer->address) : answer->address, false};
  if (answer->status == 404) {
    // Only a 404 can be skipped; other failures are reported even when skip_missing is set.
    if (skip_missing) return resolvedPath{"", true};
    return Fail(Wrapw(ErrResolvePath, "{} path {}: 404", label, text::Quote(*repository_path)));
  }
  return Fail(
      Wrapw(ErrUnexpectedStatus, "{} path {}: status {}", label, text::Quote(*repository_path), answer->status));
}

Result<std::string> deletionVectorUUIDFileName(std::string_view path_or_inline_dv) {
  if (path_or_inline_dv.size() < kEncodedUUIDChars) {
    return Fail(Wrapw(ErrInvalidDeletionVector, "pathOrInlineDv {} shorter than {} chars",
                      text::Quote(path_or_inline_dv), kEncodedUUIDChars));
  }
  // The UUID is the last 20 characters and anything before it is a directory prefix: a
  // 22-character value starting with "ab" has the prefix "ab".
  const std::string_view encoded = path_or_inline_dv.substr(path_or_inline_dv.size() - kEncodedUUIDChars);
  auto uuid = encoding::z85enc::DecodeUUID(encoded);
  if (!uuid) {
    return Fail(Wrapw(ErrInvalidDeletionVector, "decode {}: {}", text::Quote(encoded), uuid.error().Message()));
  }
  const std::string name = "deletion_vector_" + uuid->uuid + ".bin";
  const std::string_view prefix = path_or_inline_dv.substr(0, path_or_inline_dv.size() - kEncodedUUIDChars);
  // Joining an empty prefix would give "/deletion_vector_...", which resolveTableRelativePath
  // refuses as absolute.
  if (prefix.empty()) return name;
  // Climbing prefixes are not rejected here; a leading "../" survives the cleaning and is refused
  // when the path is resolved.
  return fspath::CleanPath(std::string(prefix) + "/" + name);
}

Result<std::string> tableRelativeFileName(std::string_view storage_type, std::string_view path_or_inline_dv) {
  if (storage_type == "i") return std::string();
  if (storage_type == "p") return std::string(path_or_inline_dv);
  if (storage_type == "u") return deletionVectorUUIDFileName(path_or_inline_dv);
  return Fail(Wrapw(ErrInvalidDeletionVector, "unknown storageType {}", text::Quote(storage_type)));
}

Result<std::string> rewriteDeletionVector(std::string_view descriptor, std::string_view table_path,
                                          const statPhysicalAddress& stat, const pathTransformer& transform) {
  auto obj = decodeRawObject(descriptor);
  if (!obj) return Fail(obj.error());
  // The keys are kept as the descriptor spells them, so that the Set calls below replace those
  // entries instead of adding a second spelling.
  const auto type_key = obj->KeyFold("storageType");
  const auto path_key = obj->KeyFold("pathOrInlineDv");
  if (!type_key || !path_key) return std::string(descriptor);
  auto storage_type = decodeRawString(*obj->Find(*type_key));
  if (!storage_type) return Fail(storage_type.error());
  auto value = decodeRawString(*obj->Find(*path_key));
  if (!value) return Fail(value.error());
  auto file = tableRelativeFileName(*storage_type, *value);
  if (!file) return Fail(file.error());
  // An inline vector has no file to resolve. The original text is returned rather than re-encoded,
  // which keeps it byte for byte.
  if (file->empty()) return std::string(descriptor);
  auto resolved = resolveAndTransformPath(*file, table_path, stat, "deletion vector", false, transform);
  if (!resolved) return Fail(resolved.error());
  if (Error err = obj->Set(*path_key, encodeRawString(resolved->address))) return Fail(err);
  // The type has to change along with the path: a "u" left in place would make a reader decode the
  // new address as an encoded UUID. Set takes raw JSON, hence the inner quotes.
  if (Error err = obj->Set(*type_key, R"("p")")) return Fail(err);
  return obj->Encode();
}

}  // namespace vexmor::actions::lua::vexmor::catalogexport::deltaexport
