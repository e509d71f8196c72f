/*
 * Turns namespaces and file names into relative paths, refusing those whose segments could lead
 * out of the cache directory.
 */
#include "pkg/pyramid/names.h"

#include "pkg/block/url.h"
#include "pkg/pyramid/errors.h"

namespace vexmor::pyramid {
namespace {

bool hasUnsafeSegment(std::string_view p) {
  if (p.find('\0') != std::string_view::npos) return true;
  size_t pos = 0;
  // The bound includes p.size(), so the part after a final slash is looked at too. In "a/.." the
  // second segment starts at 2 and is refused.
  while (pos <= p.size()) {
    size_t next = p.find('/', pos);
    if (next == std::string_view::npos) next = p.size();
    std::string_view segment = p.substr(pos, next - pos);
    if (segment == "." || segment == "..") return true;
    pos = next + 1;
  }
  return false;
}

}  // namespace

Result<std::string> parseNamespacePath(std::string_view storageID, std::string_view storage_namespace) {
  auto url = block::ParseURI(storage_namespace);
  if (!url) return Fail(url.error());
  std::string host = url->host.substr(0, url->host.find(':'));
  std::string path = host.empty() ? url->path : host + "/" + url->path;
  if (!storageID.empty()) path = std::string(storageID) + ":" + path;
  // Checked on the assembled path, so the host and the storage ID are covered along with the URI's
  // path.
  if (hasUnsafeSegment(path)) return Fail(errors::Wrapf(ErrUnsafePath, "namespace {:?}", storage_namespace));
  return path;
}

Error validateFilename(std::string_view filename) {
  if (filename.starts_with("workspace/")) return ErrFileInWorkspace;
  if (filename.find("//") != std::string_view::npos) return ErrEmptyPathSegment;
  if (filename.starts_with("/") || hasUnsafeSegment(filename)) {
    return errors::Wrapf(ErrUnsafePath, "file name {:?}", filename);
  }
  return {};
}

}  // namespace vexmor::pyramid
