#pragma once
// The "encoding/hex" module: bytes as lowercase hexadecimal text and back.

#include <string>
#include <string_view>

#include <lua.hpp>

#include "platform/errors/errors.h"

namespace vexmor::actions::lua::encoding::hex {

// Registers "encoding/hex" in the loaded-modules table (no global).
Error Open(lua_State* L);

std::string Encode(std::string_view bytes);
// Upper- and lowercase digits; a bad character is reported before an odd length.
Result<std::string> Decode(std::string_view text);

// A byte as a character in the form decoders name a bad input byte: "U+" and four hex digits,
// then the character in single quotes when it is printable ("U+0067 'g'", "U+0000").
std::string RuneText(unsigned char byte);

}  // namespace vexmor::actions::lua::encoding::hex
