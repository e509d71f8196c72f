#pragma once
// The "vexmor" module: seven operations of the product's own REST API for hook scripts. The calls
// never leave the process: each builds a request under "/api/v1" and hands it to the server's
// handler, as the user on whose behalf the hook runs, so the API's own authorisation applies to
// everything a script does here.

#include <memory>

#include <lua.hpp>

#include "pkg/auth/model/model.h"
#include "pkg/httputil/handler.h"
#include "platform/context/context.h"
#include "platform/errors/errors.h"

namespace vexmor::actions::lua::vexmor {

// Registers "vexmor" in the loaded-modules table (no global). Its functions keep ctx (the hook
// run's), user and endpoint for the state's life; with a null endpoint every call fails.
Error OpenClient(lua_State* L, const Context& ctx, std::shared_ptr<auth::model::User> user, httputil::Handler endpoint);

}  // namespace vexmor::actions::lua::vexmor
