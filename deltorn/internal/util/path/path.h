#pragma once
// Joining paths that come from log content (data file paths, checkpoint and sidecar names) to a
// table or log directory without letting them leave it; the bucket URL of a log directory; the
// relative and canonical forms of data file paths.

#include <string>
#include <string_view>
#include <vector>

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

// The lexical relative path from base to target ("/" separator). Fails when one is absolute and the
// other not, or when base climbs above where target can be reached.
vexmor::Result<std::string> Rel(std::string_view base, std::string_view target);

// The URL under which the bucket of a log directory is opened: "file" URLs get
// create_dir=true&metadata=skip; other schemes move the URL path into the parameter "prefix", and
// "s3" adds endpoint, disableSSL and s3ForcePathStyle from AWS_ENDPOINT_URL, AWS_DISABLE_SSL and
// AWS_S3_FORCE_PATH_STYLE when they are set. Only "s3" URLs may carry a query.
vexmor::Result<std::string> ConvertToBlobURL(std::string_view path);

// A data file path relative to the table's log directory where the store type allows it: file
// paths lexically (outside the base they stay absolute file URLs); object store paths unchanged.
vexmor::Result<std::string> Relative(std::string_view base_path, std::string_view path);
vexmor::Result<std::string> unixRelative(std::string_view base_path, std::string_view path);

// A data file path in the canonical form of the store type ("file", "azblob", "gs", "s3").
vexmor::Result<std::string> Canonicalize(std::string_view path, std::string_view store_type);
std::string unixCanonicalize(std::string_view path);

}  // namespace deltorn::internal::util::path
