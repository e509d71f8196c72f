#pragma once
// The "regexp" module: regular expressions in RE2 syntax (leftmost-first, unanchored, UTF-8).
//
// Where the engine differs from the semantics scripts were written for (those of Go's regexp
// package, which shares RE2's syntax), the module follows the latter: quote_meta escapes exactly
// the characters \.+*?()|[]{}^$, and find_all does not count an empty match right after the
// previous match and steps past a character after an empty one. Still the engine's own: an invalid
// UTF-8 byte in the text is matched by nothing ("." included, where Go would read it as U+FFFD),
// \C (any byte) is accepted, and error texts are the engine's ("missing ): (a").

#include <string>
#include <string_view>

#include <lua.hpp>

#include "platform/errors/errors.h"

namespace vexmor::actions::lua::regexp {

// Registers "regexp" in the loaded-modules table (no global).
Error Open(lua_State* L);

std::string QuoteMeta(std::string_view text);

}  // namespace vexmor::actions::lua::regexp
