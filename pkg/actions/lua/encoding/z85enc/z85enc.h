#pragma once
// The "encoding/z85enc" module: the Z85-encoded UUIDs that name deletion-vector files, with their
// optional directory prefix.

#include <string>
#include <string_view>

#include <lua.hpp>

#include "platform/errors/errors.h"

namespace vexmor::actions::lua::encoding::z85enc {

// Registers "encoding/z85enc" in the loaded-modules table (no global).
Error Open(lua_State* L);

struct DecodedUUID {
  std::string uuid;  // 8-4-4-4-12 lowercase hexadecimal
  std::string prefix;
};

// The last 20 characters of text (all of it when shorter than 21) decoded with Z85 into 16 bytes
// that start zero-filled; whatever precedes them is the prefix.
Result<DecodedUUID> DecodeUUID(std::string_view text);

}  // namespace vexmor::actions::lua::encoding::z85enc
