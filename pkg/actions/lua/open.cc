#include "pkg/actions/lua/base_internal.h"
#include "pkg/actions/lua/hook/hook.h"
#include "pkg/actions/lua/net_modules.h"
#include "pkg/actions/lua/path/path.h"
#include "pkg/actions/lua/strings/strings.h"
#include "pkg/actions/lua/package_internal.h"
#include "pkg/actions/lua/sandbox.h"
#include "pkg/actions/lua/util/push.h"
#include "platform/luart/protect.h"

namespace vexmor::actions::lua {

Error OpenSafe(luart::State& state, const SandboxOptions& opts, OutputWriter& out) {
  state.SetHost(&kOutputWriterKey, &out);
  state.SetHost(&kLuaSourcesKey, const_cast<LuaSources*>(opts.sources));
  Error err = luart::Protected(state.L(), 0, 0, [](lua_State* L) {
    const luaL_Reg libraries[] = {
        {"_G", BaseOpen},         {"package", PackageOpen}, {"table", luaopen_table}, {"string", luaopen_string},
        {"bit32", luaopen_bit32}, {"math", luaopen_math},   {"debug", luaopen_debug},
    };
    for (const auto& lib : libraries) {
      luaL_requiref(L, lib.name, lib.func, 1);
      lua_pop(L, 1);
    }
    RemoveForeignGlobals(L);
    lua_getglobal(L, "debug");
    lua_pushnil(L);
    lua_setfield(L, -2, "sethook");
    lua_pop(L, 1);
    return 0;
  });
  if (err) return errors::Wrap(err, "open lua sandbox");
  return Open(state, opts);
}

Error Open(luart::State& state, const SandboxOptions& opts) {
  // In the order scripts' modules are registered; the ones not built yet keep their places.
  Error err = strings::Open(state.L());
  if (!err) {
    err = luart::Protected(state.L(), 0, 0, [](lua_State* L) {
      lua_register(L, "array", util::LuaArray);
      return 0;
    });
  }
  if (!err) err = path::Open(state.L());
  if (!err) err = hook::Open(state.L());
  if (!err) err = OpenNetModules(state.L(), opts);
  if (err) return errors::Wrap(err, "open lua modules");
  return {};
}

}  // namespace vexmor::actions::lua
