// The safe base library: Lua 5.2's own base functions, minus those that reach files, with
// collectgarbage, load, print and tonumber of our own.

#include <cctype>
#include <cstdint>
#include <cstring>
#include <exception>
#include <string_view>

#include "pkg/actions/lua/base_internal.h"
#include "pkg/actions/lua/sandbox.h"
#include "pkg/actions/lua/util/args.h"

namespace vexmor::actions::lua {
namespace {

// The twenty functions of the safe base library, in the order of their registration.
constexpr const char* kBaseLibrary[] = {
    "assert", "collectgarbage", "error",    "getmetatable", "ipairs", "load",   "next",
    "pairs",  "pcall",          "print",    "rawequal",     "rawlen", "rawget", "rawset",
    "select", "setmetatable",   "tonumber", "tostring",     "type",   "xpcall",
};

// The libraries and functions of the sandbox's global table besides the base library's.
constexpr const char* kSandboxGlobals[] = {"package", "require", "table", "string", "bit32", "math", "debug"};

bool In(const char* name, const auto& names) {
  for (const char* n : names) {
    if (std::strcmp(n, name) == 0) return true;
  }
  return false;
}

bool InBaseLibrary(const char* name) {
  return In(name, kBaseLibrary) || std::strcmp(name, "_G") == 0 || std::strcmp(name, "_VERSION") == 0;
}

bool InSandbox(const char* name) { return InBaseLibrary(name) || In(name, kSandboxGlobals); }

// Removes every global whose name the predicate rejects.
void KeepGlobals(lua_State* L, bool (*keep)(const char*)) {
  lua_pushglobaltable(L);
  const int g = lua_gettop(L);
  lua_newtable(L);  // names to remove; the global table cannot change while it is traversed
  int drop = 0;
  lua_pushnil(L);
  while (lua_next(L, g) != 0) {
    lua_pop(L, 1);
    if (lua_type(L, -1) != LUA_TSTRING || !keep(lua_tostring(L, -1))) {
      lua_pushvalue(L, -1);
      lua_rawseti(L, g + 1, ++drop);
    }
  }
  for (int i = 1; i <= drop; i++) {
    lua_rawgeti(L, g + 1, i);
    lua_pushnil(L);
    lua_rawset(L, g);
  }
  lua_pop(L, 2);
}

int CollectGarbage(lua_State* L) {
  const char* option = luaL_optstring(L, 1, "collect");
  if (!lua_isnone(L, 2)) util::CheckInteger(L, 2);
  if (std::strcmp(option, "collect") == 0) {
    lua_gc(L, LUA_GCCOLLECT, 0);
    lua_pushinteger(L, 0);
    return 1;
  }
  if (std::strcmp(option, "count") == 0) {
    const size_t bytes = luart::State::Of(L).memory_in_use();
    lua_pushnumber(L, static_cast<lua_Number>(bytes / 1024));
    lua_pushnumber(L, static_cast<lua_Number>(bytes % 1024));
    return 2;
  }
  if (std::strcmp(option, "step") == 0) {
    lua_gc(L, LUA_GCCOLLECT, 0);
    lua_pushboolean(L, 1);
    return 1;
  }
  lua_pushinteger(L, -1);
  return 1;
}

int Print(lua_State* L) {
  OutputWriter* out = static_cast<OutputWriter*>(luart::State::Of(L).Host(&kOutputWriterKey));
  const int n = lua_gettop(L);
  lua_getglobal(L, "tostring");
  for (int i = 1; i <= n; i++) {
    lua_pushvalue(L, -1);
    lua_pushvalue(L, i);
    lua_call(L, 1, 1);
    size_t len = 0;
    const char* s = lua_tolstring(L, -1, &len);
    if (s == nullptr) return luaL_error(L, "'tostring' must return a string to 'print'");
    if (i > 1) Write(out, "\t");
    Write(out, std::string_view(s, len));
    lua_pop(L, 1);
  }
  Write(out, "\n");
  return 0;
}

// Reads text as a signed 64-bit integer in base (2..36), surrounding white space allowed.
bool ReadInteger(std::string_view text, int base, int64_t* out) {
  size_t i = 0, end = text.size();
  while (i < end && std::isspace(static_cast<unsigned char>(text[i]))) i++;
  while (end > i && std::isspace(static_cast<unsigned char>(text[end - 1]))) end--;
  bool negative = false;
  if (i < end && (text[i] == '-' || text[i] == '+')) negative = text[i++] == '-';
  if (i == end) return false;
  const uint64_t limit = negative ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
  uint64_t n = 0;
  for (; i < end; i++) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    int digit;
    if (std::isdigit(c)) {
      digit = c - '0';
    } else if (std::isalpha(c)) {
      digit = std::tolower(c) - 'a' + 10;
    } else {
      return false;
    }
    if (digit >= base) return false;
    if (n > (limit - static_cast<uint64_t>(digit)) / static_cast<uint64_t>(base)) return false;
    n = n * static_cast<uint64_t>(base) + static_cast<uint64_t>(digit);
  }
  *out = negative ? static_cast<int64_t>(0 - n) : static_cast<int64_t>(n);
  return true;
}

int ToNumber(lua_State* L) {
  if (lua_isnoneornil(L, 2)) {
    int converted = 0;
    const lua_Number n = lua_tonumberx(L, 1, &converted);
    if (converted) {
      lua_pushnumber(L, n);
      return 1;
    }
    luaL_checkany(L, 1);
    lua_pushnil(L);
    return 1;
  }
  const int64_t base = util::CheckInteger(L, 2);
  size_t len = 0;
  const char* s = luaL_checklstring(L, 1, &len);
  luaL_argcheck(L, 2 <= base && base <= 36, 2, "base out of range");
  int64_t n = 0;
  if (ReadInteger(std::string_view(s, len), static_cast<int>(base), &n)) {
    lua_pushnumber(L, static_cast<lua_Number>(n));
  } else {
    lua_pushnil(L);
  }
  return 1;
}

}  // namespace

void RemoveForeignGlobals(lua_State* L) { KeepGlobals(L, InSandbox); }

void Write(OutputWriter* out, std::string_view text) {
  if (out == nullptr) return;
  try {
    out->WriteString(text);
  } catch (...) {  // write failures are ignored, as the writer's contract says
  }
}

int BaseOpen(lua_State* L) {
  // Lua's own base library first, for the functions kept as they are; then everything it set that
  // is not ours to offer (dofile, loadfile, loadstring, unpack, ...) is removed.
  lua_pushcfunction(L, luaopen_base);
  lua_call(L, 0, 0);
  KeepGlobals(L, InBaseLibrary);
  lua_pushglobaltable(L);
  const int g = lua_gettop(L);
  const luaL_Reg own[] = {
      {"collectgarbage", CollectGarbage}, {"load", Load}, {"print", Print}, {"tonumber", ToNumber}, {nullptr, nullptr}};
  luaL_setfuncs(L, own, 0);
  lua_pushvalue(L, g);
  lua_setfield(L, g, "_G");
  lua_pushliteral(L, "Lua 5.2");
  lua_setfield(L, g, "_VERSION");
  return 1;
}

}  // namespace vexmor::actions::lua
