#pragma once
// The "aws" module: S3 and Glue Data Catalog clients for hook scripts. A client table holds the
// key pair, region and endpoint its factory was given; every call builds its service client from
// them anew and runs under the hook run's context (the state's).

#include <lua.hpp>

#include "platform/errors/errors.h"

namespace vexmor::actions::lua::storage::aws {

// Text of each failed key within delete_recursive's message.
inline const Error ErrDeleteObjectFailed = errors::New("delete object failed");

// Registers "aws" in the loaded-modules table (no global).
Error Open(lua_State* L);

}  // namespace vexmor::actions::lua::storage::aws
