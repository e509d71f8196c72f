#pragma once
// The "crypto/hmac" module: HMAC-SHA256 and HMAC-SHA1 of a message under a key, as raw bytes.

#include <lua.hpp>

#include "platform/errors/errors.h"

namespace vexmor::actions::lua::crypto::hmac {

// Registers "crypto/hmac" in the loaded-modules table (no global).
Error Open(lua_State* L);

}  // namespace vexmor::actions::lua::crypto::hmac
