#pragma once
// The Lua module "vexmor/catalogexport/delta_exporter_v2": export_delta_log copies the Delta logs
// of the tables that descriptors name to an export location, storing each file through a write
// function the script gives; changed_table_defs tells which tables changed between two refs. The
// repository is read in process, as the hook's user, through the server's API handler.

#include <memory>

#include <lua.hpp>

#include "pkg/auth/model/model.h"
#include "pkg/httputil/handler.h"
#include "platform/context/context.h"
#include "platform/errors/errors.h"

namespace vexmor::actions::lua::vexmor::catalogexport::deltaexport {

inline constexpr const char* kModuleName = "vexmor/catalogexport/delta_exporter_v2";

// Registers the module's loader in the state's preload table. Each require makes a new library
// table over one client, built here from ctx (the hook run's), user and server.
Error Open(lua_State* L, const Context& ctx, std::shared_ptr<auth::model::User> user, httputil::Handler server);

}  // namespace vexmor::actions::lua::vexmor::catalogexport::deltaexport
