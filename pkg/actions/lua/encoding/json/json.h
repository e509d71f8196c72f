#pragma once
// The "encoding/json" module: Lua tables to JSON text and back, through the value bridge. Marked
// tables are arrays, other tables objects; the text is written as Go's encoder writes it (keys in
// byte order, HTML characters escaped, a final line feed).

#include <string>
#include <string_view>

#include <lua.hpp>

#include "pkg/actions/lua/util/value.h"
#include "platform/errors/errors.h"

namespace vexmor::actions::lua::encoding::json {

// Registers "encoding/json" in the loaded-modules table (no global).
Error Open(lua_State* L);

// The JSON text of value and a line feed; laid out with prefix and indent unless both are empty.
// NaN and the infinities are refused ("json: unsupported value: NaN").
// Fails with "json: not enough memory" rather than build a text longer than budget bytes.
Result<std::string> Marshal(const util::Value& value, std::string_view prefix, std::string_view indent,
                            size_t budget = std::string::npos);

// Exactly one JSON value (white space around it allowed). Objects become maps (a repeated key:
// the later member wins), arrays lists, numbers doubles. Refuses nesting deeper than the bridge
// follows, and a result whose native size would pass budget bytes.
Result<util::Value> Unmarshal(std::string_view text, size_t budget);

}  // namespace vexmor::actions::lua::encoding::json
