/*
 * Splits, joins and tests separated paths for Lua scripts. The Lua-facing functions check their
 * arguments, view them as string views and pass them to Parse, Join, IsHidden and ExtractDirName,
 * which do not use the interpreter. IsHidden climbs a path by repeated calls to Parse, while
 * ExtractDirName cuts at the last "/" and tidies the rest with Clean. The views point into the
 * argument strings, so those must stay on the Lua stack while the views are in use.
 */
#include "pkg/actions/lua/path/path.h"

#include "pkg/actions/lua/util/push.h"
#include "platform/luart/protect.h"

namespace vexmor::actions::lua::path {
namespace {

// "/"-separated lexical clean: repeated "/" collapsed, "." removed, ".." removing the element
// before it (or dropped right after a leading "/"), no trailing "/" but for the root.
std::string Clean(std::string_view p) {
  if (p.empty()) return ".";
  const bool rooted = p.front() == '/';
  std::vector<std::string_view> out;
  size_t leading_dotdots = 0;
  for (size_t start = 0; start <= p.size();) {
    size_t end = p.find('/', start);
    if (end == std::string_view::npos) end = p.size();
    const std::string_view element = p.substr(start, end - start);
    start = end + 1;
    if (element.empty() || element == ".") continue;
    if (element == "..") {
      // Only real elements can be removed, not ".." entries kept at the front. "a/../../b" drops
      // a, keeps the second "..", and gives "../b"; the rooted "/../a" gives "/a".
      if (out.size() > leading_dotdots) {
        out.pop_back();
      } else if (!rooted) {
        out.push_back(element);
        leading_dotdots++;
      }
      continue;
    }
    out.push_back(element);
  }
  std::string cleaned = rooted ? "/" : "";
  for (size_t i = 0; i < out.size(); i++) {
    if (i > 0) cleaned += '/';
    cleaned += out[i];
  }
  // A relative path whose elements all cancel, such as "a/..", becomes "." and not an empty
  // string.
  return cleaned.empty() ? "." : cleaned;
}

// The separator argument at idx ("/" when absent); an empty one has no meaning and is refused.
const char* Separator(lua_State* L, int idx, size_t* len) {
  // Only a missing argument gets the default; an explicit nil goes to luaL_checklstring and is
  // refused.
  const char* sep = lua_isnone(L, idx) ? (*len = 1, "/") : luaL_checklstring(L, idx, len);
  luaL_argcheck(L, *len > 0, idx, "empty separator");
  return sep;
}

int ParseFunction(lua_State* L) {
  size_t path_len = 0, sep_len = 0;
  const char* p = luaL_checklstring(L, 1, &path_len);
  const char* sep = Separator(L, 2, &sep_len);
  const Parsed parsed = Parse(std::string_view(p, path_len), std::string_view(sep, sep_len));
  lua_createtable(L, 0, 2);
  lua_pushlstring(L, parsed.parent.data(), parsed.parent.size());
  lua_setfield(L, -2, "parent");
  lua_pushlstring(L, parsed.base_name.data(), parsed.base_name.size());
  lua_setfield(L, -2, "base_name");
  return 1;
}

Result<int> JoinFunction(lua_State* L) {
  size_t sep_len = 0;
  const char* sep = luaL_checklstring(L, 1, &sep_len);
  const int n = lua_gettop(L);
  // This pass may raise a Lua error, which can jump past C++ destructors, so it runs before the
  // vector exists.
  for (int i = 2; i <= n; i++) {
    if (!lua_isstring(L, i)) return luaL_error(L, "invalid type, string expected");
    lua_tostring(L, i);  // numbers become their text in place, before anything is owned
  }
  // The separator may go between any two parts: a long one times many parts is refused unbuilt.
  size_t bytes = 0;
  std::vector<std::string_view> parts;
  for (int i = 2; i <= n; i++) {
    size_t len = 0;
    const char* s = lua_tolstring(L, i, &len);
    parts.emplace_back(s, len);
    // Counts one separator per part, an upper bound: "a" and "b" with "/" count as 4 bytes, and
    // the result has 3.
    bytes += len + sep_len;
  }
  if (Error err = util::CheckRoom(L, bytes)) return Fail(err);
  return util::DeepPush(L, Join(std::string_view(sep, sep_len), parts));
}

int IsHiddenFunction(lua_State* L) {
  size_t path_len = 0, sep_len = 0, prefix_len = 1;
  const char* p = luaL_checklstring(L, 1, &path_len);
  const char* sep = Separator(L, 2, &sep_len);
  // The default "_" relies on prefix_len starting at 1. An empty prefix is accepted and makes
  // every non-empty path hidden.
  const char* prefix = lua_isnone(L, 3) ? "_" : luaL_checklstring(L, 3, &prefix_len);
  lua_pushboolean(
      L, IsHidden(std::string_view(p, path_len), std::string_view(sep, sep_len), std::string_view(prefix, prefix_len)));
  return 1;
}

int DefaultSeparator(lua_State* L) {
  lua_pushliteral(L, "/");
  return 1;
}

Result<int> ExtractDirNameFunction(lua_State* L) {
  size_t len = 0;
  const char* p = luaL_checklstring(L, 1, &len);
  return util::DeepPush(L, ExtractDirName(std::string_view(p, len)));
}

int OpenPath(lua_State* L) {
  const luaL_Reg functions[] = {
      {"parse", ParseFunction},
      {"join", luart::Function<JoinFunction>},
      {"is_hidden", IsHiddenFunction},
      {"default_separator", DefaultSeparator},
      {"extract_dir_name", luart::Function<ExtractDirNameFunction>},
      {nullptr, nullptr},
  };
  luaL_newlib(L, functions);
  return 1;
}

}  // namespace

// Drops at most one trailing separator, then splits after the last one left. With "/", "a/b/"
// gives "a/" and "b", "a" gives an empty parent, and "/" gives two empty parts.
Parsed Parse(std::string_view path, std::string_view sep) {
  if (path.ends_with(sep)) path.remove_suffix(sep.size());
  const size_t last = path.rfind(sep);
  if (last == std::string_view::npos) return {std::string_view(), path};
  return {path.substr(0, last + sep.size()), path.substr(last + sep.size())};
}

// At each seam one leading separator is dropped from the later part, and one is added unless the
// earlier part ends with it: "a/" and "/b" give "a/b". Empty parts still get theirs, so "a", ""
// and "b" give "a//b".
std::string Join(std::string_view sep, const std::vector<std::string_view>& parts) {
  std::string out;
  for (size_t i = 0; i < parts.size(); i++) {
    std::string_view part = parts[i];
    if (i > 0 && !sep.empty() && part.starts_with(sep)) part.remove_prefix(sep.size());
    out += part;
    if (i + 1 < parts.size() && !part.ends_with(sep)) out += sep;
  }
  return out;
}

// Tests elements from last to first. For "a/_b/c" with prefix "_", c fails, the parent "a/_b/"
// yields _b, and the answer is true.
bool IsHidden(std::string_view path, std::string_view sep, std::string_view prefix) {
  // Each step leaves a strictly shorter parent, so the walk ends.
  while (!path.empty()) {
    const Parsed parsed = Parse(path, sep);
    if (parsed.base_name.starts_with(prefix)) return true;
    path = parsed.parent;
  }
  return false;
}

// Keeps the last "/" in the cut so that the root survives: "/c" gives "/", "a/b/c" gives "a/b",
// and "c" gives ".".
std::string ExtractDirName(std::string_view path) {
  const size_t last = path.rfind('/');
  return Clean(last == std::string_view::npos ? std::string_view() : path.substr(0, last + 1));
}

Error Open(lua_State* L) { return luart::OpenModule(L, "path", OpenPath); }

}  // namespace vexmor::actions::lua::path
