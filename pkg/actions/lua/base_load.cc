// load of the safe base library: Lua 5.2's, except that binary chunks are never loaded (a crafted
// binary chunk can break the virtual machine's memory safety), and a reader function returning
// something other than a string raises instead of failing the load.

#include <cstring>

#include "pkg/actions/lua/base_internal.h"

namespace vexmor::actions::lua {
namespace {

// Stack slot that keeps the reader's latest piece alive while the parser reads it.
constexpr int kPieceSlot = 5;

struct ReaderState {
  bool not_a_string = false;
};

const char* ReadPiece(lua_State* L, void* ud, size_t* size) {
  auto* state = static_cast<ReaderState*>(ud);
  luaL_checkstack(L, 2, "too many nested functions");
  lua_pushvalue(L, 1);
  lua_call(L, 0, 1);
  if (lua_isnil(L, -1) || !lua_isstring(L, -1)) {
    state->not_a_string = !lua_isnil(L, -1);
    lua_pop(L, 1);
    *size = 0;
    return nullptr;
  }
  lua_replace(L, kPieceSlot);
  return lua_tolstring(L, kPieceSlot, size);
}

}  // namespace

int Load(lua_State* L) {
  const int top = lua_gettop(L);
  size_t len = 0;
  const char* text = lua_tolstring(L, 1, &len);
  // Of the modes a script asks for, only text survives.
  const char* mode = std::strchr(luaL_optstring(L, 3, "bt"), 't') != nullptr ? "t" : "";
  int status;
  if (text != nullptr) {
    const char* chunkname = luaL_optstring(L, 2, text);
    status = luaL_loadbufferx(L, text, len, chunkname, mode);
  } else {
    const char* chunkname = luaL_optstring(L, 2, "=(load)");
    luaL_checktype(L, 1, LUA_TFUNCTION);
    lua_settop(L, kPieceSlot);
    ReaderState reader;
    status = lua_load(L, ReadPiece, &reader, chunkname, mode);
    if (reader.not_a_string) return luaL_error(L, "reader function must return a string");
  }
  if (status == LUA_OK && top >= 4) {
    lua_pushvalue(L, 4);
    if (lua_setupvalue(L, -2, 1) == nullptr) lua_pop(L, 1);
  }
  if (status == LUA_OK) return 1;
  lua_pushnil(L);
  lua_insert(L, -2);
  return 2;
}

}  // namespace vexmor::actions::lua
