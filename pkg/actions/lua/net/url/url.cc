/*
 * Takes URLs apart, puts them together and escapes or unescapes pieces of them for scripts. Parse
 * and QueryUnescape hand decoded text back to Lua, while PathEscape and BuildURL first ask
 * CheckRoom whether the state can hold the longest possible result. Build does the assembling
 * without touching Lua, so it can also be called from C++.
 */
#include "pkg/actions/lua/net/url/url.h"

#include <cctype>
#include <map>

#include "pkg/actions/lua/util/args.h"
#include "pkg/actions/lua/util/push.h"
#include "platform/httpclient/url.h"
#include "platform/luart/protect.h"

namespace vexmor::actions::lua::net::url {
namespace {

// Every byte that is neither a letter, a digit nor one of keep becomes "%XX".
std::string Escape(std::string_view s, std::string_view keep) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (const unsigned char c : s) {
    // Limited to ASCII before isalnum is asked, so the locale cannot let a byte of 0x80 or more
    // through unescaped.
    if ((c < 0x80 && std::isalnum(c) != 0) || keep.find(static_cast<char>(c)) != std::string_view::npos) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      // The high half of the byte comes first: 0xE9 gives kHex[14] and kHex[9], hence "%E9".
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

Result<int> Parse(lua_State* L) {
  const std::string_view text = util::CheckString(L, 1);
  auto parsed = httpclient::ParseURL(text);
  if (!parsed) return Fail(parsed.error());
  // Path and fragment are decoded; the query is returned raw, because decoding it whole would blur
  // which "&" and "=" are separators.
  auto path = httpclient::Unescape(parsed->escaped_path);
  auto fragment = httpclient::Unescape(parsed->fragment);
  if (!path) return Fail(path.error());
  if (!fragment) return Fail(fragment.error());
  // "mailto:x" has an opaque part, not a path.
  if (!parsed->scheme.empty() && !path->empty() && path->front() != '/') path->clear();
  const std::map<std::string, std::string> fields = {
      {"scheme", parsed->scheme},   {"host", parsed->host},  {"path", *path},
      {"query", parsed->raw_query}, {"fragment", *fragment},
  };
  return util::DeepPush(L, fields);
}

Result<int> QueryUnescape(lua_State* L) {
  // In a query "+" means a space, so "a+b%20c" becomes "a b c".
  auto text = httpclient::Unescape(util::CheckString(L, 1), /*plus_is_space=*/true);
  if (!text) return Fail(text.error());
  return util::DeepPush(L, *text);
}

// An escaped text is at most three times as long as the text.
constexpr size_t kEscapeGrowth = 3;

Result<int> PathEscape(lua_State* L) {
  const std::string_view text = util::CheckString(L, 1);
  // Asked before the escaped copy is built, so a text too large for the state costs no native
  // memory either.
  if (Error err = util::CheckRoom(L, text.size() * kEscapeGrowth)) return Fail(err);
  return util::DeepPush(L, httpclient::PathSegmentEscape(text));
}

Result<int> BuildURL(lua_State* L) {
  const std::string_view scheme = util::CheckString(L, 1);
  const std::string_view host = util::CheckString(L, 2);
  // An optional part is read when its argument is present; an explicit nil fails the string check.
  const std::string_view path = util::OptionalString(L, 3);
  const std::string_view query = util::OptionalString(L, 4);
  const std::string_view fragment = util::OptionalString(L, 5);
  const size_t parts = scheme.size() + host.size() + path.size() + query.size() + fragment.size();
  // The 16 extra bytes cover the separators Build adds, which come to at most six: ":", "//", "/",
  // "?" and "#".
  if (Error err = util::CheckRoom(L, parts * kEscapeGrowth + 16)) return Fail(err);
  return util::DeepPush(L, Build(scheme, host, path, query, fragment));
}

int OpenURL(lua_State* L) {
  const luaL_Reg functions[] = {
      {"parse", luart::Function<Parse>},
      {"query_unescape", luart::Function<QueryUnescape>},
      {"path_escape", luart::Function<PathEscape>},
      {"build_url", luart::Function<BuildURL>},
      {nullptr, nullptr},
  };
  luaL_newlib(L, functions);
  return 1;
}

}  // namespace

std::string Build(std::string_view scheme, std::string_view host, std::string_view path, std::string_view query,
                  std::string_view fragment) {
  std::string out;
  if (!scheme.empty()) {
    out += scheme;
    out += ':';
  }
  if ((!scheme.empty() || !host.empty()) && (!host.empty() || !path.empty())) {
    out += "//";
    out += Escape(host, "\"!$&'()*+,-.:;<=>[]_~");
  }
  const std::string escaped_path = Escape(path, "$&+,-./:;=@_~");
  // Without the slash the path would run into the host: "example.com" and "a/b" must give
  // "//example.com/a/b".
  if (!host.empty() && !escaped_path.empty() && escaped_path.front() != '/') {
    out += '/';
  } else if (scheme.empty() && host.empty()) {
    // With neither scheme nor host, a colon in the first segment would make it read as a scheme,
    // so "a:b/c" becomes "./a:b/c". In "a/b:c" the colon comes after a slash and nothing is added.
    const std::string_view first = std::string_view(escaped_path).substr(0, escaped_path.find('/'));
    if (first.find(':') != std::string_view::npos) out += "./";
  }
  out += escaped_path;
  if (!query.empty()) {
    out += '?';
    // The query goes in as given, so the caller must have encoded it; the path and fragment are
    // escaped here, and a "%" in them becomes "%25".
    out += query;
  }
  if (!fragment.empty()) {
    out += '#';
    out += Escape(fragment, "!$&()*+,-./:;=?@_~");
  }
  return out;
}

Error Open(lua_State* L) { return luart::OpenModule(L, "net/url", OpenURL); }

}  // namespace vexmor::actions::lua::net::url
