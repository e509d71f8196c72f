/*
 * Builds a script's sandbox in two stages, the base libraries first and then the modules and the
 * array global. OpenSafe puts the writer and the sources in the state's host slots, opens the
 * libraries in a protected call and hands over to Open. Open carries one Error through its steps:
 * once a step fails the later ones are skipped, and that first error is returned with a prefix.
 */
#include "pkg/actions/lua/base_internal.h"
#include "pkg/actions/lua/crypto/aes/aes.h"
#include "pkg/actions/lua/crypto/hmac/hmac.h"
#include "pkg/actions/lua/crypto/sha256/sha256.h"
#include "pkg/actions/lua/encoding/base64/base64.h"
#include "pkg/actions/lua/encoding/hex/hex.h"
#include "pkg/actions/lua/encoding/json/json.h"
#include "pkg/actions/lua/encoding/parquet/parquet.h"
#include "pkg/actions/lua/encoding/yaml/yaml.h"
#include "pkg/actions/lua/encoding/z85enc/z85enc.h"
#include "pkg/actions/lua/formats/formats.h"
#include "pkg/actions/lua/hook/hook.h"
#include "pkg/actions/lua/net_modules.h"
#include "pkg/actions/lua/package_internal.h"
#include "pkg/actions/lua/path/path.h"
#include "pkg/actions/lua/regexp/regexp.h"
#include "pkg/actions/lua/sandbox.h"
#include "pkg/actions/lua/strings/strings.h"
#include "pkg/actions/lua/time/time.h"
#include "pkg/actions/lua/util/push.h"
#include "pkg/actions/lua/uuid/uuid.h"
#include "platform/luart/protect.h"

namespace vexmor::actions::lua {

Error OpenSafe(luart::State& state, const SandboxOptions& opts, OutputWriter& out) {
  // Both slots hold plain pointers, so out and the sources must outlive their use by the state.
  // The sources lose their const only for storage; require casts them back to const.
  state.SetHost(&kOutputWriterKey, &out);
  state.SetHost(&kLuaSourcesKey, const_cast<LuaSources*>(opts.sources));
  Error err = luart::Protected(state.L(), 0, 0, [](lua_State* L) {
    const luaL_Reg libraries[] = {
        {"_G", BaseOpen},         {"package", PackageOpen}, {"table", luaopen_table}, {"string", StringOpen},
        {"bit32", luaopen_bit32}, {"math", luaopen_math},   {"debug", DebugOpen},
    };
    for (const auto& lib : libraries) {
      // The final 1 also sets a global of that name. The call leaves a copy of the module on the
      // stack, popped so that each round starts level.
      luaL_requiref(L, lib.name, lib.func, 1);
      lua_pop(L, 1);
    }
    // Comes after the loop, when the libraries have set their globals, and before Open adds array.
    RemoveForeignGlobals(L);
    return 0;
  });
  if (err) return errors::Wrap(err, "open lua sandbox");
  return Open(state, opts);
}

Error Open(luart::State& state, const SandboxOptions& opts) {
  // In the order scripts' modules are registered; the ones not built yet keep their places.
  Error err = regexp::Open(state.L());
  if (!err) err = strings::Open(state.L());
  if (!err) {
    // lua_register can raise a Lua error when memory runs out; Protected hands it back as err.
    err = luart::Protected(state.L(), 0, 0, [](lua_State* L) {
      lua_register(L, "array", util::LuaArray);
      return 0;
    });
  }
  // The local crypto and encoding modules and their neighbours, in registration order.
  for (Error (*open)(lua_State*) : {encoding::json::Open, encoding::yaml::Open, time::Open, crypto::hmac::Open,
                                    encoding::base64::Open, uuid::Open, encoding::hex::Open, encoding::z85enc::Open,
                                    crypto::sha256::Open, crypto::aes::Open, encoding::parquet::Open}) {
    if (!err) err = open(state.L());
  }
  if (!err) err = path::Open(state.L());
  if (!err) err = hook::Open(state.L());
  if (!err) err = OpenNetModules(state.L(), opts);
  // Delta tables of the repository, read through the product server's own S3-compatible endpoint.
  if (!err) err = formats::Open(state.L(), state.context(), opts.server_address);
  if (err) return errors::Wrap(err, "open lua modules");
  return {};
}

}  // namespace vexmor::actions::lua
