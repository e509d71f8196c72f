/*
 * Turns URL text into its parts and back, joins paths onto a base URL, and masks passwords and
 * signing parameters for messages. ParseURL cuts the text from the outside in (fragment, scheme,
 * query, authority, path), and String puts the parts together again. The public escapers share
 * Escape and differ in the Mode that Keep checks; Unescape reverses them and also validates host
 * and path. RedactURL goes through ParseURL and falls back to RedactUnparsed, which ParseURL uses
 * for its own error texts, so RedactUnparsed must not call back into the parser.
 */
#include "platform/httpclient/url.h"

#include <algorithm>
#include <cctype>

namespace vexmor::httpclient {

namespace {

bool IsUnreserved(unsigned char c) { return std::isalnum(c) != 0 || c == '-' || c == '_' || c == '.' || c == '~'; }

enum class Mode { kSegment, kPath, kQuery };

// Bytes from 0x80 up are refused before std::isalnum sees them, because its answer for them
// depends on the locale; UTF-8 text is therefore escaped byte by byte. "%" is kept in no mode, so
// text that is already escaped gets escaped again: "x%2Fy" becomes "x%252Fy".
bool Keep(unsigned char c, Mode mode) {
  if (c >= 0x80) return false;
  if (IsUnreserved(c)) return true;
  if (mode == Mode::kQuery) return false;
  switch (c) {
    case '$':
    case '&':
    case '+':
    case ':':
    case '=':
    case '@': return true;
    case '/':
    case ',':
    case ';': return mode == Mode::kPath;
    default: return false;
  }
}

std::string Escape(std::string_view s, Mode mode) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    // A query writes a space as "+", which is unambiguous only because Keep refuses a literal "+"
    // in that mode and it goes out as "%2B"; in a path "+" stays and a space becomes "%20".
    if (Keep(c, mode)) {
      out += static_cast<char>(c);
    } else if (mode == Mode::kQuery && c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Whether s may stand as an escaped path as it is: valid escapes, and only characters that either
// the path escaper keeps or that RFC 3986 allows in a path.
bool ValidEscapedPath(std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c == '%') {
      if (i + 2 >= s.size() || HexValue(s[i + 1]) < 0 || HexValue(s[i + 2]) < 0) return false;
      i += 2;
      continue;
    }
    if (Keep(c, Mode::kPath)) continue;
    switch (c) {
      case '!':
      case '\'':
      case '(':
      case ')':
      case '*':
      case '[':
      case ']': continue;
      default: return false;
    }
  }
  return true;
}

bool HasControlCharacter(std::string_view s) {
  for (unsigned char c : s) {
    if (c < 0x20 || c == 0x7f) return true;
  }
  return false;
}

// Query parameters whose values sign or authorize a request; matched without regard to case.
constexpr std::string_view kSecretParams[] = {
    "x-amz-signature",   "x-amz-credential", "x-amz-security-token",
    "awsaccesskeyid",    "signature",        "x-goog-signature",
    "x-goog-credential", "googleaccessid",   "sig",
    "access_token",
    "secret_key",  // the auth service takes a chosen key pair in the query
};

// Only the query's name is lower-cased, so entries in kSecretParams must be lower case to match.
// The sizes are compared first because this form of std::equal reads as many characters from
// secret as name has.
bool IsSecretParam(std::string_view name) {
  for (std::string_view secret : kSecretParams) {
    if (name.size() == secret.size() && std::equal(name.begin(), name.end(), secret.begin(), [](char a, char b) {
          return std::tolower(static_cast<unsigned char>(a)) == b;
        })) {
      return true;
    }
  }
  return false;
}

// Rebuilds the query pair by pair, with order and separators as written. The name is unescaped
// just for the lookup, so "X%2DAmz-Signature=ab" is masked too and comes out as
// "X%2DAmz-Signature=xxxxx".
std::string RedactQuery(std::string_view query) {
  std::string out;
  while (!query.empty()) {
    const size_t amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    const size_t eq = pair.find('=');
    auto name = Unescape(pair.substr(0, eq), true);
    if (eq != std::string_view::npos && name && IsSecretParam(*name)) {
      out += std::string(pair.substr(0, eq + 1)) + "xxxxx";
    } else {
      out += pair;
    }
    if (amp != std::string_view::npos) out += '&';
  }
  return out;
}

}  // namespace

// dst starts with a "/" of its own, and the leading empty segment of an absolute path adds
// another, which the last step strips. "/a/b/../c" grows to "//a/b", drops back to "//a", becomes
// "//a/c" and is returned as "/a/c". A relative "a/b" also comes back rooted, as "/a/b".
std::string RemoveDotSegments(std::string_view full) {
  if (full.empty()) return "";
  std::string dst = "/";
  bool first = true;
  std::string_view remaining = full;
  std::string_view elem;
  bool found = true;
  while (found) {
    const size_t slash = remaining.find('/');
    found = slash != std::string_view::npos;
    elem = remaining.substr(0, slash);
    remaining = found ? remaining.substr(slash + 1) : std::string_view();
    if (elem == ".") {
      first = false;
      continue;
    }
    if (elem == "..") {
      const std::string str = dst.substr(1);
      const size_t index = str.rfind('/');
      dst = "/";
      if (index == std::string::npos) {
        first = true;
      } else {
        dst += str.substr(0, index);
      }
    } else {
      if (!first) dst += '/';
      dst += elem;
      first = false;
    }
  }
  if (elem == "." || elem == "..") dst += '/';
  if (dst.size() > 1 && dst[1] == '/') dst.erase(0, 1);
  return dst;
}

std::string PathSegmentEscape(std::string_view s) { return Escape(s, Mode::kSegment); }
std::string PathEscape(std::string_view s) { return Escape(s, Mode::kPath); }
std::string QueryEscape(std::string_view s) { return Escape(s, Mode::kQuery); }

Result<std::string> Unescape(std::string_view s, bool plus_is_space) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%') {
      if (i + 2 >= s.size() || HexValue(s[i + 1]) < 0 || HexValue(s[i + 2]) < 0) {
        const std::string_view bad = s.substr(i, 3);
        return Fail(errors::Errorf("invalid URL escape \"{}\"", bad));
      }
      out += static_cast<char>(HexValue(s[i + 1]) * 16 + HexValue(s[i + 2]));
      i += 2;
    } else if (plus_is_space && s[i] == '+') {
      out += ' ';
    } else {
      out += s[i];
    }
  }
  return out;
}

std::string URL::String() const {
  std::string out;
  if (!scheme.empty()) out += scheme + ":";
  if (!scheme.empty() || !host.empty() || has_userinfo) {
    out += "//";
    if (has_userinfo) out += userinfo + "@";
    out += host;
  }
  // ParseURL leaves the path after a host either empty or starting with "/"; the separator here
  // serves a URL whose fields were filled in by hand, where "h" and "x" would otherwise merge into
  // "hx".
  if (!escaped_path.empty() && escaped_path[0] != '/' && !host.empty()) out += '/';
  out += escaped_path;
  if (!raw_query.empty()) out += "?" + raw_query;
  if (!fragment.empty()) out += "#" + fragment;
  return out;
}

// Masks a copy, so the URL that is sent keeps its values. User information without a colon has no
// password part and stays as it is.
std::string URL::Redacted() const {
  URL copy = *this;
  if (const size_t colon = userinfo.find(':'); has_userinfo && colon != std::string::npos) {
    copy.userinfo = userinfo.substr(0, colon) + ":xxxxx";
  }
  copy.raw_query = RedactQuery(raw_query);
  return copy.String();
}

namespace {

// RedactURL of text that does not parse: as far as its "user:password@" and query allow.
std::string RedactUnparsed(std::string_view url) {
  std::string out(url);
  const size_t query = out.find('?');
  // The query goes first: the part before "?" keeps its length, so the offset in query still
  // serves for the comparison with at, which keeps an "@" inside the query from being taken for
  // the end of the user information.
  if (query != std::string::npos) out = out.substr(0, query + 1) + RedactQuery(out.substr(query + 1));
  const size_t authority = out.find("://");
  const size_t at = out.find('@');
  if (authority != std::string::npos && at != std::string::npos && at < query) {
    const size_t colon = out.find(':', authority + 3);
    if (colon < at) out.replace(colon + 1, at - colon - 1, "xxxxx");
  }
  return out;
}

}  // namespace

std::string RedactURL(std::string_view url) {
  if (auto parsed = ParseURL(url)) return parsed->Redacted();
  return RedactUnparsed(url);
}

Result<URL> ParseURL(std::string_view text) {
  if (HasControlCharacter(text)) {
    return Fail(errors::Errorf("parse \"{}\": net/url: invalid control character in URL", RedactUnparsed(text)));
  }
  // The text may carry a password: failures show it redacted, as every URL in an error text.
  auto fail = [&](std::string_view why) { return Fail(errors::Errorf("parse \"{}\": {}", RedactUnparsed(text), why)); };
  URL url;
  std::string_view rest = text;
  if (const size_t hash = rest.find('#'); hash != std::string_view::npos) {
    url.fragment = std::string(rest.substr(hash + 1));
    rest = rest.substr(0, hash);
  }
  // A scheme is letters first, then letters, digits, "+", "-" or ".", ended by ":".
  for (size_t i = 0; i < rest.size(); ++i) {
    const auto c = static_cast<unsigned char>(rest[i]);
    if (std::isalpha(c) != 0) continue;
    if (i > 0 && (std::isdigit(c) != 0 || c == '+' || c == '-' || c == '.')) continue;
    if (c == ':') {
      if (i == 0) return fail("missing protocol scheme");
      for (char s : rest.substr(0, i)) url.scheme += static_cast<char>(std::tolower(static_cast<unsigned char>(s)));
      rest = rest.substr(i + 1);
    }
    break;
  }
  if (const size_t q = rest.find('?'); q != std::string_view::npos) {
    url.raw_query = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  if (rest.starts_with("//")) {
    rest.remove_prefix(2);
    const size_t slash = rest.find('/');
    std::string_view authority = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
    // The last "@" splits the authority, so an "@" in the password stays in userinfo: "u:p@q@h"
    // gives "u:p@q" and "h".
    if (const size_t at = authority.rfind('@'); at != std::string_view::npos) {
      url.has_userinfo = true;
      url.userinfo = std::string(authority.substr(0, at));
      authority = authority.substr(at + 1);
    }
    // The port, when present, is digits only (an IPv6 literal keeps its colons inside brackets).
    const size_t bracket = authority.rfind(']');
    const size_t colon = authority.rfind(':');
    // A colon before the "]" belongs to the address: "[::1]" has no port, "[::1]:80" has port 80.
    // An empty port, as in "h:", passes.
    if (colon != std::string_view::npos && (bracket == std::string_view::npos || colon > bracket)) {
      for (char c : authority.substr(colon + 1)) {
        if (std::isdigit(static_cast<unsigned char>(c)) == 0) {
          return fail(fmt::format("invalid port \"{}\" after host", authority.substr(colon)));
        }
      }
    }
    if (!Unescape(authority)) return fail("invalid URL escape in host");
    url.host = std::string(authority);
  } else if (url.scheme.empty()) {
    // A relative reference may not have a colon in its first segment (it would read as a scheme).
    const std::string_view first = rest.substr(0, rest.find('/'));
    if (first.find(':') != std::string_view::npos) {
      return fail("first path segment in URL cannot contain colon");
    }
  }
  auto path = Unescape(rest);
  if (!path) return fail(path.error().Message());
  // Validity is judged for the whole path. "/a%2Fb" is kept as written, but "/a%2Fb c" is decoded
  // and escaped as one, which turns its "%2F" into a plain "/".
  url.escaped_path = ValidEscapedPath(rest) ? std::string(rest) : PathEscape(*path);
  return url;
}

URL ResolvePath(const URL& base, std::string_view unescaped_path) {
  URL out;
  out.scheme = base.scheme;
  out.has_userinfo = base.has_userinfo;
  out.userinfo = base.userinfo;
  out.host = base.host;
  // Escaping turns "?" and "#" into "%3F" and "%23", so the given path cannot start a query or a
  // fragment in the result.
  const std::string ref = PathEscape(unescaped_path);
  std::string full;
  if (ref.empty()) {
    full = base.escaped_path;
  } else if (ref[0] != '/') {
    // Base "/api/v1/" with "x" gives "/api/v1/x", but "/api/v1" gives "/api/x": without the
    // trailing "/" the last segment of the base is replaced.
    const size_t last = base.escaped_path.rfind('/');
    full = (last == std::string::npos ? std::string() : base.escaped_path.substr(0, last + 1)) + ref;
  } else {
    full = ref;
  }
  out.escaped_path = RemoveDotSegments(full);
  return out;
}

}  // namespace vexmor::httpclient
