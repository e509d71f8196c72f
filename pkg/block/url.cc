/*
 * Splits a storage address into its parts and puts them back together as text. ParseURI checks for
 * control characters, then takes off the scheme and the query, and reads the rest as opaque text
 * or as authority and path; percent-decoding waits until the delimiters have been found.
 * EscapePath serves both directions: parsing uses it to decide whether raw_path is needed, and
 * String uses it to write the path when raw_path is empty.
 */
#include "pkg/block/url.h"

#include <cctype>

#include <fmt/format.h>

namespace vexmor::block {

namespace {

bool IsSchemeChar(char c, bool first) {
  // The cast matters: the cctype functions are undefined for negative values other than EOF, which
  // a plain char may hold.
  if (std::isalpha(static_cast<unsigned char>(c))) return true;
  if (first) return false;
  return std::isdigit(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

Result<std::string> Unescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out.push_back(s[i]);
      continue;
    }
    // Two digits must follow the percent sign: "%4" fails here, while "%41" gives 4 * 16 + 1 = 65,
    // an "A".
    if (i + 2 >= s.size()) {
      return Fail(errors::Errorf("invalid URL escape \"{}\"", s.substr(i, 3)));
    }
    int hi = HexValue(s[i + 1]);
    int lo = HexValue(s[i + 2]);
    if (hi < 0 || lo < 0) return Fail(errors::Errorf("invalid URL escape \"{}\"", s.substr(i, 3)));
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return out;
}

// Characters outside this set get escaped, including "%" and "?", which would otherwise read as an
// escape or the start of a query.
bool KeepInPath(char c) {
  if (std::isalnum(static_cast<unsigned char>(c))) return true;
  switch (c) {
    case '-':
    case '_':
    case '.':
    case '~':
    case '$':
    case '&':
    case '+':
    case ',':
    case '/':
    case ':':
    case ';':
    case '=':
    case '@': return true;
    default: return false;
  }
}

Error ParseError(std::string_view text, std::string_view reason) {
  return errors::Errorf("parse \"{}\": {}", text, reason);
}

}  // namespace

std::string EscapePath(std::string_view path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char c : path) {
    if (KeepInPath(c)) {
      out.push_back(c);
    } else {
      auto b = static_cast<unsigned char>(c);
      out.push_back('%');
      out.push_back(kHex[b >> 4]);
      out.push_back(kHex[b & 15]);
    }
  }
  return out;
}

Result<URL> ParseURI(std::string_view text) {
  for (char c : text) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
      return Fail(ParseError(text, "invalid control character in URL"));
    }
  }
  URL url;
  std::string_view rest = text;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == ':') {
      if (i == 0) return Fail(ParseError(text, "missing protocol scheme"));
      url.scheme = std::string(text.substr(0, i));
      rest = text.substr(i + 1);
      break;
    }
    if (!IsSchemeChar(c, i == 0)) break;
  }
  for (auto& c : url.scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));

  // The query comes off first so that a slash or "@" inside it is not taken for part of the
  // authority.
  if (auto q = rest.find('?'); q != std::string_view::npos) {
    url.raw_query = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  if (!rest.starts_with('/')) {
    if (url.scheme.empty()) return Fail(ParseError(text, "invalid URI for request"));
    url.opaque = std::string(rest);
    return url;
  }
  // Without a scheme, a leading "//" belongs to the path.
  if (!url.scheme.empty() && rest.starts_with("//")) {
    std::string_view authority = rest.substr(2);
    rest = {};
    if (auto slash = authority.find('/'); slash != std::string_view::npos) {
      rest = authority.substr(slash);
      authority = authority.substr(0, slash);
    }
    // The last "@" separates, so "u@v@h" has user "u@v" and host "h".
    if (auto at = authority.rfind('@'); at != std::string_view::npos) {
      url.user = std::string(authority.substr(0, at));
      authority = authority.substr(at + 1);
    }
    auto host = Unescape(authority);
    if (!host) return Fail(ParseError(text, host.error().Message()));
    url.host = std::move(*host);
  }
  auto path = Unescape(rest);
  if (!path) return Fail(ParseError(text, path.error().Message()));
  url.path = std::move(*path);
  // "/a%2Fb" decodes to "/a/b", which escapes to itself, so the written form is kept. "/a%20b"
  // escapes back to what was written, and raw_path stays empty.
  if (EscapePath(url.path) != rest) url.raw_path = std::string(rest);
  return url;
}

std::string URL::String() const {
  std::string out;
  if (!scheme.empty()) out += scheme + ":";
  if (!opaque.empty()) {
    out += opaque;
  } else {
    if (!scheme.empty() || !host.empty() || !user.empty()) {
      out += "//";
      if (!user.empty()) out += user + "@";
      out += host;
    }
    std::string p = raw_path.empty() ? EscapePath(path) : raw_path;
    // Keeps host and path apart when the fields were filled in with a relative path.
    if (!p.empty() && !p.starts_with('/') && !host.empty()) out += "/";
    out += p;
  }
  if (!raw_query.empty()) out += "?" + raw_query;
  return out;
}

}  // namespace vexmor::block
