#pragma once
// The "hook" module: a script fails its hook with a message of its own, and the Lua hook tells that
// failure apart from any other script error.

#include <string>

#include <lua.hpp>

#include "platform/errors/errors.h"

namespace vexmor::actions::lua::hook {

// The script's own failure; the error's text is exactly the script's message.
struct ErrHookFailure {
  std::string message;
};

// Registers "hook" in the loaded-modules table (no global).
Error Open(lua_State* L);

// A runtime error raised by fail becomes an ErrHookFailure holding only the script's message (no
// position, no traceback); any other error comes back unchanged.
Error Unwrap(const Error& err);

}  // namespace vexmor::actions::lua::hook
