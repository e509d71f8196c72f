#pragma once
// The "uuid" module: random UUIDs (version 4, RFC 9562 variant) from the system's secure random
// source.

#include <array>
#include <string>

#include <lua.hpp>

#include "platform/errors/errors.h"

namespace vexmor::actions::lua::uuid {

using Bytes = std::array<unsigned char, 16>;

// Registers "uuid" in the loaded-modules table (no global).
Error Open(lua_State* L);

// The 36-character 8-4-4-4-12 form in lowercase hexadecimal.
std::string Format(const Bytes& bytes);

Result<std::string> NewRandom();

}  // namespace vexmor::actions::lua::uuid
