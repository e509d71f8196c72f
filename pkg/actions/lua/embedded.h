#pragma once
// The program's embedded Lua library: the .lua files under pkg/actions/lua/vexmor/, built into the
// program at their paths below pkg/actions/lua ("vexmor/catalogexport/hive.lua"). The Lua hook
// hands it to the sandbox (SandboxOptions::sources), so require finds them and nothing else.

#include "pkg/actions/lua/sources.h"

namespace vexmor::actions::lua {

const LuaSources& EmbeddedLuaSources();

}  // namespace vexmor::actions::lua
