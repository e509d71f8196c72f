// The package library of the sandbox: require finds a module among the registered ones, the
// preload table and the program's own Lua sources, and nowhere else; native libraries never load.

#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/actions/lua/package_internal.h"
#include "platform/luart/protect.h"
#include "platform/luart/state.h"

namespace vexmor::actions::lua {
namespace {

constexpr char kDefaultPath[] = "?.lua";

// package (the upvalue of require and of both searchers) holds path and searchers.
constexpr int kPackage = lua_upvalueindex(1);

// With no sources in the host slot this gives an empty set, so require still works from the loaded
// and preload tables.
const LuaSources& Sources(lua_State* L) {
  static const LuaSources kEmpty;
  const auto* sources = static_cast<const LuaSources*>(luart::State::Of(L).Host(&kLuaSourcesKey));
  return sources != nullptr ? *sources : kEmpty;
}

// Pushes text in a protected call, since lua_pushlstring can run out of memory. The failure comes
// back as an Error, so callers return normally and their C++ strings are destroyed.
Error PushText(lua_State* L, std::string_view text) {
  return luart::Protected(L, 0, 1, [&](lua_State* S) {
    lua_pushlstring(S, text.data(), text.size());
    return 1;
  });
}

Result<int> SearchPathFunction(lua_State* L) {
  const char* name = luaL_checkstring(L, 1);
  const char* path = luaL_checkstring(L, 2);
  const char* sep = luaL_optstring(L, 3, ".");
  const char* rep = luaL_optstring(L, 4, "/");
  auto search = SearchPath(Sources(L), name, path, sep, rep, luart::State::Of(L).memory_headroom());
  if (!search) return Fail(search.error());
  const PathSearch& found = *search;
  if (found.file) {
    if (Error err = PushText(L, *found.file)) return Fail(err);
    return 1;
  }
  // A name that is not found raises nothing: the script gets nil and the list of tried files.
  lua_pushnil(L);
  if (Error err = PushText(L, found.ErrorText())) return Fail(err);
  return 2;
}

int LoadLib(lua_State* L) {
  luaL_checkstring(L, 1);
  luaL_checkstring(L, 2);
  lua_pushnil(L);
  lua_pushliteral(L, "dynamic libraries not enabled; check your Lua installation");
  lua_pushliteral(L, "absent");
  return 3;
}

int SearcherPreload(lua_State* L) {
  const char* name = luaL_checkstring(L, 1);
  // Reads the registry's table, not the field, so assigning a new table to package.preload changes
  // nothing here, while adding entries to the existing one does.
  lua_getfield(L, LUA_REGISTRYINDEX, "_PRELOAD");
  lua_getfield(L, -1, name);
  // A string in place of a function tells FindLoader that nothing was found, and why.
  if (lua_isnil(L, -1)) lua_pushfstring(L, "\n\tno field package.preload['%s']", name);
  return 1;
}

Result<int> SearcherLua(lua_State* L) {
  const char* name = luaL_checkstring(L, 1);
  lua_getfield(L, kPackage, "path");
  const char* path = lua_tostring(L, -1);
  if (path == nullptr) return Fail(errors::New("'package.path' must be a string"));
  auto search = SearchPath(Sources(L), name, path, ".", "/", luart::State::Of(L).memory_headroom());
  if (!search) return Fail(search.error());
  const PathSearch& found = *search;
  if (!found.file) {
    std::string explanation;
    for (const auto& candidate : found.tried) explanation += "\n\tno file '" + candidate + "'";
    if (Error err = PushText(L, explanation)) return Fail(err);
    return 1;
  }
  // The leading "@" marks the chunk name as a file name, so Lua's messages begin like
  // "broken.lua:1:".
  const std::string chunkname = "@" + *found.file;
  // Read has a value here, because SearchPath sets file only after Read accepted the same name.
  const std::string_view text = *Sources(L).Read(*found.file);
  Error err = luart::State::Of(L).Load(text, chunkname);
  if (err) {
    return Fail(errors::Errorf("error loading module '{}' from file '{}':\n\t{}", name, *found.file, err.Message()));
  }
  // The file name goes above the loaded chunk and later reaches the module as its second argument.
  if (Error e = PushText(L, *found.file)) return Fail(e);
  return 2;
}

// Leaves the loader and its extra value on the stack.
void FindLoader(lua_State* L, const char* name) {
  lua_getfield(L, kPackage, "searchers");
  if (!lua_istable(L, -1)) luaL_error(L, "'package.searchers' must be a table");
  luaL_Buffer msg;
  luaL_buffinit(L, &msg);
  for (int i = 1;; i++) {
    // Index 3 is the searchers table, because Require leaves just the name and _LOADED below it.
    lua_rawgeti(L, 3, i);
    if (lua_isnil(L, -1)) {
      lua_pop(L, 1);
      luaL_pushresult(&msg);
      luaL_error(L, "module '%s' not found: %s", name, lua_tostring(L, -1));
    }
    lua_pushstring(L, name);
    // Asking for two results pads a missing one with nil, so the loader or message is at -2
    // whatever the searcher returned.
    lua_call(L, 1, 2);
    if (lua_isfunction(L, -2)) return;
    if (lua_isstring(L, -2)) {
      lua_pop(L, 1);
      luaL_addvalue(&msg);
    } else {
      lua_pop(L, 2);
    }
  }
}

int Require(lua_State* L) {
  const char* name = luaL_checkstring(L, 1);
  lua_settop(L, 1);
  lua_getfield(L, LUA_REGISTRYINDEX, "_LOADED");  // 2
  lua_getfield(L, 2, name);
  // A false entry counts as not loaded, so such a module is searched for and run again.
  if (lua_toboolean(L, -1)) return 1;
  lua_pop(L, 1);
  FindLoader(L, name);  // 3: searchers, then loader and extra value
  // The name goes under the extra value, giving the order loader, name, extra that lua_call needs.
  lua_pushstring(L, name);
  lua_insert(L, -2);
  lua_call(L, 2, 1);
  // A non-nil result is stored. After nil, a value the module itself put in the loaded table
  // stays, and failing that true is stored, as for a file that returns nothing.
  if (!lua_isnil(L, -1)) lua_setfield(L, 2, name);
  lua_getfield(L, 2, name);
  if (lua_isnil(L, -1)) {
    lua_pushboolean(L, 1);
    lua_pushvalue(L, -1);
    lua_setfield(L, 2, name);
  }
  return 1;
}

}  // namespace

int PackageOpen(lua_State* L) {
  const luaL_Reg functions[] = {
      {"loadlib", LoadLib}, {"searchpath", luart::Function<SearchPathFunction>}, {nullptr, nullptr}};
  luaL_newlib(L, functions);
  const int package = lua_gettop(L);
  const lua_CFunction searchers[] = {SearcherPreload, luart::Function<SearcherLua>};
  lua_createtable(L, 2, 0);
  for (int i = 0; i < 2; i++) {
    lua_pushvalue(L, package);
    // Each searcher gets package as its first upvalue, where kPackage looks for it.
    lua_pushcclosure(L, searchers[i], 1);
    lua_rawseti(L, -2, i + 1);
  }
  lua_setfield(L, package, "searchers");

  lua_getfield(L, LUA_REGISTRYINDEX, "LUA_NOENV");
  const bool no_env = lua_toboolean(L, -1) != 0;
  lua_pop(L, 1);
  const char* env = no_env ? nullptr : std::getenv("LUA_PATH");
  if (env == nullptr || *env == '\0') {
    lua_pushstring(L, kDefaultPath);
  } else {
    // ";;" stands for the default path, put in by way of a marker byte: "lib/?.lua;;" becomes
    // "lib/?.lua;\1;" and then "lib/?.lua;?.lua;".
    luaL_gsub(L, env, ";;", ";\1;");
    luaL_gsub(L, lua_tostring(L, -1), "\1", kDefaultPath);
    lua_remove(L, -2);
  }
  lua_setfield(L, package, "path");
  lua_pushliteral(L, "/\n;\n?\n!\n-\n");
  lua_setfield(L, package, "config");
  // This is the table luaL_requiref records libraries in, so require('string') finds the library
  // already opened.
  luaL_getsubtable(L, LUA_REGISTRYINDEX, "_LOADED");
  lua_setfield(L, package, "loaded");
  luaL_getsubtable(L, LUA_REGISTRYINDEX, "_PRELOAD");
  lua_setfield(L, package, "preload");

  lua_pushglobaltable(L);
  lua_pushvalue(L, package);
  lua_pushcclosure(L, Require, 1);
  lua_setfield(L, -2, "require");
  lua_pop(L, 1);
  return 1;
}

}  // namespace vexmor::actions::lua
