#pragma once
// URLs as the HTTP clients send them. The path is kept in its escaped form, exactly as it goes on
// the wire: the API clients escape path parameters before the whole path is escaped again (the
// server decodes twice, so a "/" inside a branch name never splits the path), and signed requests
// sign the path byte for byte.

#include <string>
#include <string_view>

#include "platform/errors/errors.h"

namespace vexmor::httpclient {

struct URL {
  std::string scheme;    // lower case, without ":"
  std::string userinfo;  // escaped, as written before "@"; empty when absent
  bool has_userinfo = false;
  std::string host;          // host and port, as written
  std::string escaped_path;  // as sent: "/api/v1/repositories/x%252Fy"
  std::string raw_query;     // without "?"
  std::string fragment;      // escaped, without "#"

  // scheme://userinfo@host/path?query#fragment, with the parts that are set.
  std::string String() const;
  // String() with secrets replaced by "xxxxx" (see RedactURL); for error texts and logs.
  std::string Redacted() const;
};

// The one form in which a URL reaches an error text or a log line: the password of the user
// information and the values of query parameters that carry signatures or credentials (pre-signed
// S3 and Google Cloud Storage URLs, Azure SAS tokens) become "xxxxx". Text that does not parse as a
// URL is redacted as far as its "user:password@" and query allow.
std::string RedactURL(std::string_view url);

// Parses absolute URLs and relative references. Fails on control characters, bad percent escapes
// and a port that is not a number. A path that is not validly escaped is escaped.
Result<URL> ParseURL(std::string_view text);

// Joins an unescaped relative path to base by RFC 3986 reference resolution: scheme, user
// information and host of base; base's path up to its last "/" followed by the path, dot segments
// removed; no query, no fragment. The path is escaped once as a whole on the way.
URL ResolvePath(const URL& base, std::string_view unescaped_path);

// RFC 3986 section 5.2.4 on an escaped path, the way Go's net/url does it: "." and ".."
// segments resolved, a trailing "/" kept where a dot segment ended the path.
std::string RemoveDotSegments(std::string_view escaped_path);

// Escapes s as one path segment: letters, digits and "-._~$&+:=@" stay, every other byte becomes
// "%XX" (upper-case hex).
std::string PathSegmentEscape(std::string_view s);
// Escapes s as a whole path: as PathSegmentEscape, but "/", ",", ";" also stay.
std::string PathEscape(std::string_view s);
// Escapes s as a query component: letters, digits and "-._~" stay, a space becomes "+", every
// other byte "%XX".
std::string QueryEscape(std::string_view s);
// Undoes percent escapes (and "+" as a space when plus_is_space). Fails on a bad escape.
Result<std::string> Unescape(std::string_view s, bool plus_is_space = false);

}  // namespace vexmor::httpclient
