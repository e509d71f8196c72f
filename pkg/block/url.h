#pragma once
// Parsing of storage addresses: an absolute URI (with a scheme) or an absolute path. The scheme is
// lower-cased and no fragment is split off, so a "#" stays in the path or the query.

#include <string>
#include <string_view>

#include "platform/errors/errors.h"

namespace vexmor::block {

struct URL {
  std::string scheme;     // lower case; empty for an absolute path
  std::string opaque;     // the rest of "scheme:rest" when rest does not begin with "/"
  std::string user;       // user info before "@", as written
  std::string host;       // decoded
  std::string path;       // decoded
  std::string raw_path;   // the path as written, only when it differs from the standard escaping
  std::string raw_query;  // after "?", without it

  // The path as written when that differs from the standard escaping of `path`, else `path`.
  // Used where an escaped "/" must stay an escape.
  const std::string& PathAsAddressed() const { return raw_path.empty() ? path : raw_path; }
  // The URI text.
  std::string String() const;
};

// Parses text that is an absolute URI or an absolute path. Errors read
// `parse "<text>": <reason>`.
Result<URL> ParseURI(std::string_view text);

// Percent-escaping of a path the standard way: unreserved characters and "$&+,/:;=@" stay.
std::string EscapePath(std::string_view path);

}  // namespace vexmor::block
