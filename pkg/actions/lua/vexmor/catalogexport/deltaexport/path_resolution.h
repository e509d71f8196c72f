#pragma once
// Table-relative paths of a Delta log to the physical addresses of their objects. Every path is
// confined to the table's directory: one that leaves it is refused with
// ErrInvalidTableRelativePath, whatever the server would answer for it.

#include <functional>
#include <string>
#include <string_view>

#include "platform/errors/errors.h"

namespace vexmor::actions::lua::vexmor::catalogexport::deltaexport {

class vexmorClient;

// The caller's rewrite of every physical address written into an exported log; an empty function
// is no transformer.
using pathTransformer = std::function<std::string(std::string_view)>;

// The physical address of one object: status 200 with the address, or another status with an
// empty address. An error only when the request failed or a 200 answer has no usable address.
struct statAnswer {
  std::string address;
  int status = 0;
};
// Takes a repository path (beginning with "/").
using statPhysicalAddress = std::function<Result<statAnswer>(std::string_view repository_path)>;

// Stats objects at repository and ref through client, which must outlive the result.
statPhysicalAddress newStatPhysicalAddress(const vexmorClient& client, std::string repository, std::string ref);

// The "physical_address" of a stat answer; ErrMissingPhysicalAddress when empty or absent.
Result<std::string> PhysicalAddress(std::string_view stat_answer);

// The repository path of a percent-encoded table-relative path: "/" + table path + path, cleaned.
// Empty, absolute and climbing paths are ErrInvalidTableRelativePath.
Result<std::string> resolveTableRelativePath(std::string_view table_path, std::string_view relative_path);

struct resolvedPath {
  std::string address;   // transformed when there is a transformer; empty when skipped
  bool skipped = false;  // the object is missing and skip_missing was given
};
// Resolves, stats and transforms one path. label names what is resolved in messages ("add",
// "deletion vector"). A missing object (404) is skipped when skip_missing, else ErrResolvePath;
// another status is ErrUnexpectedStatus.
Result<resolvedPath> resolveAndTransformPath(std::string_view relative_path, std::string_view table_path,
                                             const statPhysicalAddress& stat, std::string_view label, bool skip_missing,
                                             const pathTransformer& transform);

// A deletion vector descriptor with its file named by absolute address ("storageType" "p"); an
// inline vector, or a descriptor without the two keys, comes back unchanged. A missing vector
// file is an error.
Result<std::string> rewriteDeletionVector(std::string_view descriptor, std::string_view table_path,
                                          const statPhysicalAddress& stat, const pathTransformer& transform);

// The table-relative file of a vector of this storage type ("i", "p" or "u"); empty for "i".
Result<std::string> tableRelativeFileName(std::string_view storage_type, std::string_view path_or_inline_dv);
// "[prefix/]deletion_vector_<uuid>.bin" of a "u" vector's value.
Result<std::string> deletionVectorUUIDFileName(std::string_view path_or_inline_dv);

}  // namespace vexmor::actions::lua::vexmor::catalogexport::deltaexport
