#pragma once
// Reading a module function's arguments: strings by the interpreter's rules (numbers become their
// text in place), integers whole. The Check functions raise the interpreter's argument error, so a
// body calls them before it owns anything (see platform/luart/protect.h). The views stay valid
// while the arguments are on the stack.

#include <cstdint>
#include <optional>
#include <string_view>

#include <lua.hpp>

namespace vexmor::actions::lua::util {

inline std::string_view CheckString(lua_State* L, int idx) {
  size_t len = 0;
  const char* s = luaL_checklstring(L, idx, &len);
  return {s, len};
}

// n as a whole 64-bit integer, a fraction cut toward zero as the interpreter does; nothing for NaN,
// an infinity or a number beyond the 64-bit range. The interpreter's own integer conversion keeps
// only the low 32 bits of a number past the int range, so 2^32 + 1 would silently read as 1.
inline std::optional<int64_t> WholeInteger(lua_Number n) {
  if (!(n >= -0x1p63 && n < 0x1p63)) return std::nullopt;  // NaN fails both comparisons
  return static_cast<int64_t>(n);
}

// An integer argument read whole (see WholeInteger); a number past the 64-bit range is an argument
// error ("number has no integer representation"), never a wrapped value.
inline int64_t CheckInteger(lua_State* L, int idx) {
  const auto n = WholeInteger(luaL_checknumber(L, idx));
  if (!n) luaL_argerror(L, idx, "number has no integer representation");
  return n.value_or(0);
}

// "" when the argument is absent; an explicit nil is an argument error (string expected).
inline std::string_view OptionalString(lua_State* L, int idx) {
  return lua_isnone(L, idx) ? std::string_view() : CheckString(L, idx);
}

}  // namespace vexmor::actions::lua::util
