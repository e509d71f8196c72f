/*
 * Reads a table's YAML descriptor through the client, and builds and takes apart the storage paths
 * an export uses. A descriptor is fetched, then parsed into three strings, with parser exceptions
 * turned into error values. An export path is assembled from cleaned pieces and checked after each
 * stage, so that ref, commit, schema and name cannot move it out of its directory. The functions
 * share no state.
 */
#include "pkg/actions/lua/vexmor/catalogexport/deltaexport/descriptor.h"

#include <fmt/format.h>
#include <yaml-cpp/yaml.h>

#include "pkg/actions/lua/vexmor/catalogexport/deltaexport/client.h"
#include "pkg/actions/lua/vexmor/catalogexport/deltaexport/errors.h"
#include "platform/fspath/fspath.h"
#include "platform/httpclient/url.h"
#include "platform/text/text.h"

namespace vexmor::actions::lua::vexmor::catalogexport::deltaexport {
namespace {

// The trailing slash matters: the ref is appended directly, and the prefix test in exportBasePath
// then matches whole path elements only.
constexpr std::string_view kExportRoot = "_vexmor/exported/";

Error Refused(std::string_view table_name, std::string_view why) {
  return Wrapw(ErrInvalidTableDescriptor, "table {} {}", text::Quote(table_name), why);
}

// A string field as a YAML decoder fills one: a scalar's text, nothing for null, an error for a
// sequence or mapping.
Error ReadField(const YAML::Node& doc, const char* key, std::string& out) {
  const YAML::Node value = doc[key];
  // A missing key gives an undefined node, and asking that node for its type throws, so IsDefined
  // has to come first.
  if (!value.IsDefined() || value.IsNull()) return {};
  if (!value.IsScalar()) {
    return errors::Errorf("yaml: unmarshal errors: cannot unmarshal {} into string (field {})",
                          value.IsMap() ? "!!map" : "!!seq", key);
  }
  out = value.Scalar();
  return {};
}

Result<tableDescriptor> parseTableDescriptor(const std::string& body) {
  tableDescriptor descriptor;
  try {
    const YAML::Node doc = YAML::Load(body);
    // An empty file is not an error; it yields a descriptor whose fields are all empty, left for
    // the caller to refuse.
    if (!doc.IsDefined() || doc.IsNull()) return descriptor;
    if (!doc.IsMap()) {
      return Fail(errors::Errorf("yaml: unmarshal errors: cannot unmarshal {} into tableDescriptor",
                                 doc.IsSequence() ? "!!seq" : "!!str"));
    }
    for (auto [key, field] : {std::pair{"path", &descriptor.Path}, std::pair{"name", &descriptor.Name},
                              std::pair{"schema", &descriptor.Schema}}) {
      if (Error err = ReadField(doc, key, *field)) return Fail(err);
    }
  } catch (const YAML::Exception& e) {
    return Fail(errors::New(e.what()));
  }
  return descriptor;
}

}  // namespace

Result<tableDescriptor> readTableDescriptor(const vexmorClient& client, std::string_view repository,
                                            std::string_view ref, std::string_view descriptors_dir,
                                            std::string_view name) {
  std::string file(name);
  if (!file.ends_with(".yaml")) file += ".yaml";
  // Cleaning removes the doubled slash that a directory such as "defs/" would leave, so every
  // spelling leads to the same object.
  std::string path = fspath::CleanPath(fmt::format("{}/{}", descriptors_dir, file));
  if (path.starts_with('/')) path.erase(0, 1);
  auto answer = client.GetObject(repository, ref, path);
  if (!answer || answer->status != 200) {
    // Two failures share one message: without an answer it shows status 0 and the cause, with a
    // bad status it shows that status and a nil error.
    const Error cause = answer ? Error() : answer.error();
    return Fail(errors::WithCauses(
        fmt::format("read descriptor {}: status {}, error: {}", path, answer ? answer->status : 0, errors::Text(cause)),
        cause ? std::vector<Error>{cause} : std::vector<Error>{}));
  }
  auto descriptor = parseTableDescriptor(answer->body);
  if (!descriptor) return Fail(errors::Wrapf(descriptor.error(), "parse descriptor {}", path));
  return descriptor;
}

Result<std::string> exportBasePath(std::string_view storage_namespace, std::string_view commit_id, std::string_view ref,
                                   std::string_view schema, std::string_view table_name) {
  // A commit id shorter than six characters is used whole, since substr stops at the end.
  const std::string dir = fspath::CleanPath(fmt::format("{}{}/{}", kExportRoot, ref, commit_id.substr(0, 6)));
  // A ref is one or more path elements below the export root, never a way out of it.
  if (!dir.starts_with(kExportRoot) || std::count(dir.begin(), dir.end(), '/') < 3) {
    // The slash count catches an empty ref: "_vexmor/exported//abcdef" cleans to a path with two
    // slashes, where a ref and a commit need at least three.
    return Fail(Refused(table_name, fmt::format("has ref {} outside the export directory", text::Quote(ref))));
  }
  if (schema.starts_with('/') || table_name.starts_with('/')) {
    return Fail(Refused(table_name, "has an absolute schema or name"));
  }
  std::string path = dir;
  if (!schema.empty()) path = fspath::JoinPath({path, schema});
  path = fspath::JoinPath({path, table_name});
  // The added slash also refuses a name of ".", which cleans to the directory itself. A schema of
  // "s/../t" passes because the cleaned result is still below it.
  if (!path.starts_with(dir + "/")) return Fail(Refused(table_name, "leaves the export directory"));
  std::string_view ns = storage_namespace;
  while (ns.ends_with('/')) ns.remove_suffix(1);
  return fmt::format("{}/{}", ns, path);
}

Result<storageLocation> parseStorageURI(std::string_view uri) {
  auto parsed = httpclient::ParseURL(uri);
  if (!parsed) return Fail(parsed.error());
  // Decoding can fail on a malformed escape such as "%zz"; "a%20b" becomes "a b".
  auto path = httpclient::Unescape(parsed->escaped_path);
  if (!path) return Fail(path.error());
  std::string_view key = *path;
  if (key.starts_with('/')) key.remove_prefix(1);
  // key is only a view into the local path, so the result needs its own copy.
  return storageLocation{parsed->host, std::string(key)};
}

}  // namespace vexmor::actions::lua::vexmor::catalogexport::deltaexport
