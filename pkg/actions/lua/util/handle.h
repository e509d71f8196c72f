#pragma once
// A C++ object shared by the functions of a client table: a full userdata holding a type tag and a
// std::shared_ptr<T>, released by its __gc, as each function's one upvalue. Should a handle ever
// come within a script's reach (a __gc called by hand, another module's function given it), the
// metatable's name proves nothing, since whoever holds the registry can move metatables; so
// every use checks the tag of T before it casts.

#include <memory>
#include <new>
#include <string_view>

#include <lua.hpp>

#include "platform/errors/errors.h"
#include "platform/luart/protect.h"

namespace vexmor::actions::lua::util {

namespace detail {

// The address of kTypeTag<T> is T's tag: one per type, fixed at link time, never equal for two
// types. It is the first word of every handle of T, where no script can write.
template <typename T>
inline constexpr char kTypeTag = 0;

template <typename T>
struct HandleBox {
  const void* tag;
  std::shared_ptr<T> object;
};

// The handle of T at idx, or null for any other value. Every user datum is at least as large as
// its length says, so reading the first word of one of this length is safe whatever it holds; the
// tag then tells a handle of T from any other.
template <typename T>
HandleBox<T>* HandleSlot(lua_State* L, int idx) {
  if (lua_type(L, idx) != LUA_TUSERDATA || lua_rawlen(L, idx) != sizeof(HandleBox<T>)) return nullptr;
  auto* box = static_cast<HandleBox<T>*>(lua_touserdata(L, idx));
  return box->tag == &kTypeTag<T> ? box : nullptr;
}

// Reset rather than destroyed: an empty pointer needs no destructor, so a second call finds an
// empty handle, not freed memory.
template <typename T>
int CollectHandle(lua_State* L) {
  if (auto* box = HandleSlot<T>(L, 1)) box->object.reset();
  return 0;
}

}  // namespace detail

// Pushes a new table whose functions share object as their upvalue; Meta names the metatable of
// the handles of T (one name per T). Nothing is pushed on failure.
template <typename T, const char* Meta>
Error PushClientTable(lua_State* L, const std::shared_ptr<T>& object, const luaL_Reg* functions) {
  return luart::Protected(L, 0, 1, [&](lua_State* S) {
    void* slot = lua_newuserdata(S, sizeof(detail::HandleBox<T>));
    // Not yet a handle until constructed: a collection before that finds no tag and skips it.
    static_cast<detail::HandleBox<T>*>(slot)->tag = nullptr;
    if (luaL_newmetatable(S, Meta)) {
      lua_pushcfunction(S, detail::CollectHandle<T>);
      lua_setfield(S, -2, "__gc");
      lua_pushboolean(S, 0);
      lua_setfield(S, -2, "__metatable");
    }
    lua_setmetatable(S, -2);
    // Constructed once the metatable is set, so that every path from here ends in __gc.
    new (slot) detail::HandleBox<T>{&detail::kTypeTag<T>, object};
    lua_newtable(S);
    lua_insert(S, -2);
    luaL_setfuncs(S, functions, 1);
    return 1;
  });
}

// Registers a client table of object as the module name in the loaded-modules table (no global):
// a module whose functions share one object for the state's life.
template <typename T, const char* Meta>
Error OpenClientModule(lua_State* L, const char* name, const std::shared_ptr<T>& object, const luaL_Reg* functions) {
  if (Error err = PushClientTable<T, Meta>(L, object, functions)) return err;
  return luart::Protected(L, 1, 0, [name](lua_State* S) {
    luaL_getsubtable(S, LUA_REGISTRYINDEX, "_LOADED");
    lua_pushvalue(S, 1);
    lua_setfield(S, -2, name);
    return 0;
  });
}

// The object of the running function's upvalue, or an error naming what was expected.
template <typename T, const char* Meta>
Result<std::shared_ptr<T>> Handle(lua_State* L, std::string_view what) {
  auto* box = detail::HandleSlot<T>(L, lua_upvalueindex(1));
  if (box == nullptr || !box->object) return Fail(errors::Errorf("not a {}", what));
  return box->object;
}

}  // namespace vexmor::actions::lua::util
