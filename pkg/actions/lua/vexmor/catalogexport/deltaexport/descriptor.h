#pragma once
// Table descriptors (a YAML file per table in the repository) as far as the Delta exporter reads
// them, and where an exported log goes: below the storage namespace, in a directory of the ref,
// the commit and the table's schema and name.

#include <string>
#include <string_view>

#include "platform/errors/errors.h"

namespace vexmor::actions::lua::vexmor::catalogexport::deltaexport {

class vexmorClient;

struct tableDescriptor {
  std::string Path;    // "path": the table's directory in the repository
  std::string Name;    // "name": the published table name
  std::string Schema;  // "schema": optional
};

// Reads <dir>/<name>[.yaml] at repository and ref. The caller checks the fields.
Result<tableDescriptor> readTableDescriptor(const vexmorClient& client, std::string_view repository,
                                            std::string_view ref, std::string_view descriptors_dir,
                                            std::string_view name);

// <namespace>/_vexmor/exported/<ref>/<commit[:6]>[/<schema>]/<name>. A schema, name or ref that
// would put the table outside its export directory (".." climbing out, an absolute name, a name
// that is the directory itself) is refused with ErrInvalidTableDescriptor.
Result<std::string> exportBasePath(std::string_view storage_namespace, std::string_view commit_id, std::string_view ref,
                                   std::string_view schema, std::string_view table_name);

struct storageLocation {
  std::string bucket;      // the URI's host, port included
  std::string key_prefix;  // the decoded path without one leading "/"
};
// The scheme is not looked at.
Result<storageLocation> parseStorageURI(std::string_view uri);

}  // namespace vexmor::actions::lua::vexmor::catalogexport::deltaexport
