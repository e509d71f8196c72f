#include "pkg/actions/lua_run.h"

#include "pkg/actions/lua/hook/hook.h"
#include "platform/luart/protect.h"

namespace vexmor::actions {

Error LuaRun(luart::State& state, std::string_view text, std::string_view chunk_name) {
  lua_State* L = state.L();
  const int base = lua_gettop(L);
  // The handler is read from the script's own debug table, as the sandbox opened it.
  Error err = luart::Protected(L, 0, 1, [](lua_State* S) {
    lua_getglobal(S, "debug");
    lua_getfield(S, -1, "traceback");
    return 1;
  });
  if (err) return err;
  if (Error load = state.Load(text, chunk_name)) {
    lua_settop(L, base);
    return load;
  }
  err = state.Call(0, LUA_MULTRET, base + 1);
  lua_settop(L, base);
  return lua::hook::Unwrap(err);
}

}  // namespace vexmor::actions
