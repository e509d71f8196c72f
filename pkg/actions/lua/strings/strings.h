#pragma once
// The "strings" module: byte-wise text operations for scripts (split, trim, replace, prefix,
// suffix and containment tests).

#include <string>
#include <string_view>
#include <vector>

#include <lua.hpp>

#include "platform/errors/errors.h"

namespace vexmor::actions::lua::strings {

// Registers "strings" in the loaded-modules table (no global).
Error Open(lua_State* L);

// The operations behind the module's functions.
std::vector<std::string_view> Split(std::string_view text, std::string_view sep);
std::string_view Trim(std::string_view text);
// Size of Replace's result, so a caller can refuse one that would not fit before building it.
size_t ReplacedSize(std::string_view text, std::string_view old_part, std::string_view new_part, long long count);
std::string Replace(std::string_view text, std::string_view old_part, std::string_view new_part, long long count);

}  // namespace vexmor::actions::lua::strings
