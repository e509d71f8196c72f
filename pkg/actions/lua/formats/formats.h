#pragma once
// The "formats" module: read access to Delta Lake tables stored in a repository. Scripts make a
// client with delta_client(access_key_id, secret_access_key[, region]) and read a table's whole
// log with its get_table(repository, ref, prefix), through the product server's S3-compatible
// endpoint with the keys the script passes.

#include <string>
#include <string_view>

#include <lua.hpp>

#include "platform/context/context.h"
#include "platform/errors/errors.h"

namespace vexmor::actions::lua::formats {

// The URL of the S3-compatible endpoint at the server's listen address: plain HTTP, with
// "localhost" in front of a bare ":port" address.
std::string Endpoint(std::string_view server_address);

// Registers "formats" in the loaded-modules table (no global). The endpoint is computed here, once;
// the clients keep ctx (the hook run's).
Error Open(lua_State* L, const Context& ctx, std::string_view server_address);

}  // namespace vexmor::actions::lua::formats
