#pragma once
// Shared by the base library's translation units.

#include <string_view>

#include <lua.hpp>

namespace vexmor::actions::lua {

class OutputWriter;

// Key of the state's host slot that holds print's OutputWriter.
inline constexpr char kOutputWriterKey = 0;

// Writes text, ignoring a writer's failure; nothing to write to when out is null.
void Write(OutputWriter* out, std::string_view text);

// Removes the globals the interpreter's own libraries add beyond the sandbox's (the table
// library's compatibility global unpack, for one).
void RemoveForeignGlobals(lua_State* L);

// The interpreter's string library with our pattern functions, which stop at the state's deadline
// and at a step budget, and a string.rep that refuses a count beyond the int range.
int StringOpen(lua_State* L);

// The interpreter's debug library cut down to what error reports use: traceback and getinfo. The
// rest lets a script remove its own deadline (sethook), reach the host's objects and move them
// between modules (upvalues, metatables, the registry) or read the process's input (debug.debug).
int DebugOpen(lua_State* L);

// load: text chunks only.
int Load(lua_State* L);

}  // namespace vexmor::actions::lua
