#pragma once
// How storage namespaces and file names become paths below a cache instance's directory.

#include <string>
#include <string_view>

#include "platform/errors/errors.h"

namespace vexmor::pyramid {

// The local directory of a storage namespace URI: host (without a port) "/" path, or the path
// alone when there is no host, with "storageID:" in front when storageID is not empty. Fails when
// the URI does not parse, or with ErrUnsafePath when the result has "." or ".." segments (or a NUL
// byte), since those would move the files out of the namespace's place.
Result<std::string> parseNamespacePath(std::string_view storageID, std::string_view storage_namespace);

// ErrFileInWorkspace for a name under "workspace/", ErrEmptyPathSegment for one with "//", and
// ErrUnsafePath for an absolute name or one with "." or ".." segments (or a NUL byte). The empty
// name is accepted.
Error validateFilename(std::string_view filename);

}  // namespace vexmor::pyramid
