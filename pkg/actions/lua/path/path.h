#pragma once
// The "path" module: splitting, joining and testing separator-delimited object paths.

#include <string>
#include <string_view>
#include <vector>

#include <lua.hpp>

#include "platform/errors/errors.h"

namespace vexmor::actions::lua::path {

// Registers "path" in the loaded-modules table (no global).
Error Open(lua_State* L);

struct Parsed {
  std::string_view parent;  // keeps its trailing separator
  std::string_view base_name;
};

// sep must not be empty (the Lua functions refuse an empty one).
Parsed Parse(std::string_view path, std::string_view sep);
std::string Join(std::string_view sep, const std::vector<std::string_view>& parts);
// Whether any element of path begins with prefix.
bool IsHidden(std::string_view path, std::string_view sep, std::string_view prefix);
// The lexically cleaned directory part of a "/"-separated path ("." when nothing is left).
std::string ExtractDirName(std::string_view path);

}  // namespace vexmor::actions::lua::path
