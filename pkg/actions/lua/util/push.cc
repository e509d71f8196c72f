#include "pkg/actions/lua/util/push.h"

#include "platform/luart/state.h"

namespace vexmor::actions::lua::util {

Error CheckRoom(lua_State* L, size_t bytes) {
  if (bytes > luart::State::Of(L).memory_headroom()) return errors::New("not enough memory");
  return {};
}

size_t RoomBeside(lua_State* L, size_t held) {
  const size_t headroom = luart::State::Of(L).memory_headroom();
  return headroom > held ? headroom - held : 0;
}

namespace detail {

void MarkArray(lua_State* L) {
  lua_createtable(L, 0, 1);
  lua_pushboolean(L, 1);
  lua_setfield(L, -2, "_is_array");
  lua_setmetatable(L, -2);
}

void Enter(lua_State* L, int depth, int slots) {
  if (depth >= kMaxDepth) luaL_error(L, "value nested deeper than %d levels", kMaxDepth);
  luaL_checkstack(L, slots, "value nested too deeply");
}

}  // namespace detail

int LuaArray(lua_State* L) {
  // Only a table: the metatable of any other value is shared by every value of its type.
  luaL_checktype(L, 1, LUA_TTABLE);
  lua_settop(L, 1);
  detail::MarkArray(L);
  return 1;
}

}  // namespace vexmor::actions::lua::util
