#pragma once
// The "crypto/aes" module: AES in CBC mode with PKCS #7 padding at block size 16. A ciphertext is
// the random IV followed by the encrypted blocks.

#include <string>
#include <string_view>

#include <lua.hpp>

#include "platform/errors/errors.h"

namespace vexmor::actions::lua::crypto::aes {

// Registers "crypto/aes" in the loaded-modules table (no global).
Error Open(lua_State* L);

// key: 16, 24 or 32 bytes (AES-128, -192, -256). The IV comes from the system's secure random source.
Result<std::string> EncryptCBC(std::string_view key, std::string_view plaintext);
// Removes as many trailing bytes as the last decrypted byte says, without examining the others.
Result<std::string> DecryptCBC(std::string_view key, std::string_view data);

}  // namespace vexmor::actions::lua::crypto::aes
