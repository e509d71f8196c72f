#pragma once
// The "net/http" module: a script sends one HTTP request to any server and reads the whole
// answer. Registered only when the hook settings enable it, so by default scripts have no
// outbound HTTP. Every request goes through the system's HTTP client (http and https only, header
// values checked), bounded by kRequestTimeout for the whole exchange.

#include <chrono>

#include <lua.hpp>

#include "platform/errors/errors.h"

namespace vexmor::actions::lua::net::http {

inline constexpr std::chrono::milliseconds kRequestTimeout{30'000};

// Key of the state's host slot that may hold a std::chrono::milliseconds replacing kRequestTimeout
// for that state's requests (tests of the limit). Production states never set it.
inline constexpr char kTimeoutHostKey = 0;

// Registers "net/http" in the loaded-modules table (no global).
Error Open(lua_State* L);

}  // namespace vexmor::actions::lua::net::http
