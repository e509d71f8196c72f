#pragma once
// Registration of the modules that reach the network and the clouds.

#include <lua.hpp>

#include "pkg/actions/lua/sandbox.h"
#include "platform/errors/errors.h"

namespace vexmor::actions::lua {

// "net/url" always, "net/http" when opts enable it, then the cloud modules.
Error OpenNetModules(lua_State* L, const SandboxOptions& opts);

}  // namespace vexmor::actions::lua
