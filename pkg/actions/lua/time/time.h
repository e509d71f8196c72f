#pragma once
// The "time" module: the clock, and times formatted and parsed in the reference-instant layout
// language with zones of the IANA database. A time is a number of nanoseconds since the Unix
// epoch; a duration a number of nanoseconds.

#include <lua.hpp>

#include "platform/errors/errors.h"

namespace vexmor::actions::lua::time {

// Registers "time" in the loaded-modules table (no global).
Error Open(lua_State* L);

}  // namespace vexmor::actions::lua::time
