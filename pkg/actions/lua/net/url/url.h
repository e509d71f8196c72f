#pragma once
// The "net/url" module: taking URLs apart, building them and escaping their pieces, the way a
// standard RFC 3986 library does. Always registered; it never reaches the network.

#include <string>
#include <string_view>

#include <lua.hpp>

#include "platform/errors/errors.h"

namespace vexmor::actions::lua::net::url {

// Registers "net/url" in the loaded-modules table (no global).
Error Open(lua_State* L);

// The textual form of a URL made of these parts (empty parts left out), escaped as a URL
// library writes each part.
std::string Build(std::string_view scheme, std::string_view host, std::string_view path, std::string_view query,
                  std::string_view fragment);

}  // namespace vexmor::actions::lua::net::url
