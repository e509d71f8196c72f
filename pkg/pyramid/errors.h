#pragma once
// Error values of the tiered file cache, tested by identity.

#include "platform/errors/errors.h"

namespace vexmor::pyramid {

inline const Error ErrFileInWorkspace = errors::New("file cannot be located in the workspace");
inline const Error ErrEmptyPathSegment = errors::New("file path cannot contain an empty directory");
inline const Error ErrFilePersisted = errors::New("file is persisted");
inline const Error ErrFileAborted = errors::New("file is aborted");
// A file name or storage namespace that would leave its place in the cache directory once it
// becomes a local path.
inline const Error ErrUnsafePath = errors::New("path cannot be absolute or contain \".\" or \"..\" segments");
// The cause of a local file-system error about a path that is not there.
inline const Error ErrNotExist = errors::New("file does not exist");
inline const Error ErrFileClosed = errors::New("file already closed");

}  // namespace vexmor::pyramid
