#pragma once
// The "encoding/yaml" module: Lua tables to a YAML document and back. Marked tables are sequences,
// other tables mappings.

#include <string>
#include <string_view>

#include <lua.hpp>

#include "pkg/actions/lua/util/value.h"
#include "platform/errors/errors.h"

namespace vexmor::actions::lua::encoding::yaml {

// Registers "encoding/yaml" in the loaded-modules table (no global).
Error Open(lua_State* L);

// One block-style document with 4-space indentation, mapping keys in natural order (runs of
// digits compare by value), and a final line feed. Strings that would read back as another type
// are quoted; bytes that are not UTF-8 are written as !!binary.
// Fails ("yaml: not enough memory") rather than build a text much longer than budget bytes.
Result<std::string> Marshal(const util::Value& value, size_t budget = std::string::npos);

// Decodes the first document of text and pushes it (one value; nil for an empty text). Mappings
// become plain tables, with keys of the scalar's type; sequences marked tables; timestamps stay
// strings. Aliases are expanded, within the state's memory and the bridge's nesting limit.
Result<int> Unmarshal(lua_State* L, std::string_view text);

// A plain scalar's value by the YAML 1.2 core rules as Go's reader applies them: null, bool,
// integer (decimal, 0x, 0o, 0b, legacy 0 octal) or float; a string otherwise.
util::Value Resolve(std::string_view plain);

}  // namespace vexmor::actions::lua::encoding::yaml
