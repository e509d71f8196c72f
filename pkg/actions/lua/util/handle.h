#pragma once
// A C++ object shared by the functions of a client table: a full userdata holding a
// std::shared_ptr<T>, released by its __gc, as each function's one upvalue. The upvalue is within
// a script's reach (debug.setupvalue, a __gc called by hand), so Handle checks what it finds and
// never trusts it.

#include <memory>
#include <new>
#include <string_view>

#include <lua.hpp>

#include "platform/errors/errors.h"
#include "platform/luart/protect.h"

namespace vexmor::actions::lua::util {

namespace detail {

template <typename T>
std::shared_ptr<T>* HandleSlot(lua_State* L, int idx, const char* meta) {
  void* p = luaL_testudata(L, idx, meta);
  return p != nullptr && lua_rawlen(L, idx) == sizeof(std::shared_ptr<T>) ? static_cast<std::shared_ptr<T>*>(p)
                                                                          : nullptr;
}

// Reset rather than destroyed: an empty pointer needs no destructor, so a second call finds an
// empty handle, not freed memory.
template <typename T, const char* Meta>
int CollectHandle(lua_State* L) {
  if (auto* slot = HandleSlot<T>(L, 1, Meta)) slot->reset();
  return 0;
}

}  // namespace detail

// Pushes a new table whose functions share object as their upvalue; Meta names the metatable of
// the handles of T (one name per T). Nothing is pushed on failure.
template <typename T, const char* Meta>
Error PushClientTable(lua_State* L, const std::shared_ptr<T>& object, const luaL_Reg* functions) {
  return luart::Protected(L, 0, 1, [&](lua_State* S) {
    void* slot = lua_newuserdata(S, sizeof(std::shared_ptr<T>));
    if (luaL_newmetatable(S, Meta)) {
      lua_pushcfunction(S, (detail::CollectHandle<T, Meta>));
      lua_setfield(S, -2, "__gc");
    }
    lua_setmetatable(S, -2);
    // Constructed once the metatable is set, so that every path from here ends in __gc.
    new (slot) std::shared_ptr<T>(object);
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
  auto* slot = detail::HandleSlot<T>(L, lua_upvalueindex(1), Meta);
  if (slot == nullptr || !*slot) return Fail(errors::Errorf("not a {}", what));
  return *slot;
}

}  // namespace vexmor::actions::lua::util
