#pragma once
// Reading a module function's string arguments by the interpreter's rules (numbers become their
// text in place). Both raise the interpreter's argument error, so a body calls them before it owns
// anything (see platform/luart/protect.h). The views stay valid while the arguments are on the
// stack.

#include <string_view>

#include <lua.hpp>

namespace vexmor::actions::lua::util {

inline std::string_view CheckString(lua_State* L, int idx) {
  size_t len = 0;
  const char* s = luaL_checklstring(L, idx, &len);
  return {s, len};
}

// "" when the argument is absent; an explicit nil is an argument error (string expected).
inline std::string_view OptionalString(lua_State* L, int idx) {
  return lua_isnone(L, idx) ? std::string_view() : CheckString(L, idx);
}

}  // namespace vexmor::actions::lua::util
