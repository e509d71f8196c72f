#pragma once
// The "encoding/base64" module: the standard alphabet with "=" padding and the URL-safe alphabet
// without it (RFC 4648 sections 4 and 5). Decoding is strict about alphabet and padding and skips
// carriage returns and line feeds.

#include <string>
#include <string_view>

#include <lua.hpp>

#include "platform/errors/errors.h"

namespace vexmor::actions::lua::encoding::base64 {

// Registers "encoding/base64" in the loaded-modules table (no global).
Error Open(lua_State* L);

enum class Alphabet { kStandard, kURL };

std::string Encode(std::string_view bytes, Alphabet alphabet);
// Fails with "illegal base64 data at input byte N", N the zero-based offset of the first bad byte.
Result<std::string> Decode(std::string_view text, Alphabet alphabet);

}  // namespace vexmor::actions::lua::encoding::base64
