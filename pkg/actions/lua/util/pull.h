#pragma once
// Reading Lua tables into native values. A table whose metatable holds a true _is_array field
// (read raw) is a list; every other table is a map. Errors are returned, never raised: the pull
// runs protected, so a script's __len metamethod or the state's memory cap cannot unwind it.
//
// Beyond what a table can express, a pull refuses what would make it unbounded: a table that
// contains itself, nesting deeper than kMaxDepth, and a native result larger than what the state
// may still allocate (its headroom): the copy is built outside the interpreter's accounting, and a
// table that holds one subtable many times costs the script little but the copy once per reference.

#include <map>
#include <string>

#include <lua.hpp>

#include "pkg/actions/lua/util/value.h"
#include "platform/errors/errors.h"

namespace vexmor::actions::lua::util {

// Wrapped by every pull error but ErrStackExhausted.
inline const Error ErrCannotPull = errors::New("cannot convert value into lua");
// The Lua stack, or the bridge's nesting limit, has no room for one more level.
inline const Error ErrStackExhausted = errors::New("pull table, stack exhausted");

// Deepest nesting either direction of the bridge follows.
inline constexpr int kMaxDepth = 1000;

// The table at index (absolute or relative) as a list or map; the stack is left as it was. When
// native_bytes is given it receives what the value takes natively, so that a caller building a
// further native result from it can budget what is left of the headroom.
Result<Value> PullTable(lua_State* L, int index, size_t* native_bytes = nullptr);

// The table at the absolute index as a map of texts (numbers become their text); no list
// detection. The stack is left as it was.
Result<std::map<std::string, std::string>> PullStringTable(lua_State* L, int index);

}  // namespace vexmor::actions::lua::util
