#pragma once
// Joining paths that come from log content (data file paths, checkpoint and sidecar names) to a
// table or log directory without letting them leave it.

#include <string>
#include <string_view>

#include "platform/errors/errors.h"

namespace deltorn::internal::util::path {

// Error of every refused path; tested by identity.
inline const vexmor::Error ErrUnsafePath = vexmor::errors::New("unsafe path");

// Refuses a relative path that could reach outside the directory it is joined to: an empty path,
// NUL, a leading "/", or a "." or ".." segment, both as written and after percent-decoding (log
// paths are URL-encoded, so "%2e%2e" is ".." once decoded).
vexmor::Error CheckRelative(std::string_view rel);

// dir joined with rel by one "/" once CheckRelative accepts rel.
vexmor::Result<std::string> JoinConfined(std::string_view dir, std::string_view rel);

}  // namespace deltorn::internal::util::path
