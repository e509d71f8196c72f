#pragma once
// The "crypto/sha256" module: the raw SHA-256 digest of a byte string.

#include <lua.hpp>

#include "platform/errors/errors.h"

namespace vexmor::actions::lua::crypto::sha256 {

// Registers "crypto/sha256" in the loaded-modules table (no global).
Error Open(lua_State* L);

}  // namespace vexmor::actions::lua::crypto::sha256
