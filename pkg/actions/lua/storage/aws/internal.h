#pragma once
// Shared by the translation units of the "aws" module.

#include <string>
#include <string_view>

#include <lua.hpp>

#include "pkg/actions/lua/util/args.h"
#include "pkg/actions/lua/util/value.h"
#include "platform/errors/errors.h"

namespace vexmor::actions::lua::storage::aws {

// What a client table was made with; its functions hold it as their four upvalues.
struct Settings {
  std::string access_key_id;
  std::string secret_access_key;
  std::string region;    // empty: the default configuration's
  std::string endpoint;  // empty: the service's own

  // The upvalues of the running function.
  static Settings Of(lua_State* L);
};

// The region of the default configuration: AWS_REGION, AWS_DEFAULT_REGION, then the region of the
// profile (AWS_PROFILE or "default") in the shared config file; "" when none names one. Fails when
// a config file that exists cannot be read.
Result<std::string> DefaultRegion();

using util::CheckString;
using util::OptionalString;

// Pushes a client table whose functions are the given ones over the factory's settings.
// Arguments 1..4 of the running factory are read as the settings (a raise before owning anything).
int PushClient(lua_State* L, const luaL_Reg* functions);

int OpenGlueClient(lua_State* L);
int OpenS3Client(lua_State* L);

}  // namespace vexmor::actions::lua::storage::aws
