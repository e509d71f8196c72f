#pragma once
// The Lua hook: runs a user's script in a fresh sandboxed state for one event, with the acting
// user's name, the hook's arguments and a description of the event as globals.

#include <memory>
#include <string>
#include <string_view>

#include "pkg/actions/hook.h"
#include "pkg/actions/lua/util/value.h"
#include "platform/luart/state.h"

namespace vexmor::auth::model {
struct User;
}  // namespace vexmor::auth::model

namespace vexmor::actions {

// The environment-variable prefix of the process's configuration: the only variables a Lua
// hook's arguments may name.
inline constexpr std::string_view kLuaHookEnvPrefix = "REPLICATION";

// The largest script object read through "script_path"; a larger one fails the run.
inline constexpr size_t kMaxScriptBytes = size_t{16} << 20;

class LuaHook final : public Hook {
 public:
  HookBase base;
  std::string script;                           // inline text; empty when script_path is used
  std::string script_path;                      // an object of the event's repository at its source ref
  lua::util::Map args;                          // templates resolved; read by every run
  std::shared_ptr<stats::Collector> collector;  // may be null
  std::string server_address;

  // Needs the acting user in ctx (auth::ErrUserNotFound otherwise). A script's own failure
  // (hook.fail) comes back as lua::hook::ErrHookFailure; what the script printed is in out.
  // After a successful run, one "lua_hooks" usage event per embedded "vexmor/" library module the
  // script loaded.
  Error Run(const Context& ctx, const graveler::HookRecord& record, std::string& out) override;
};

Result<std::unique_ptr<Hook>> NewLuaHook(const ActionHook& hook, const Action& action, const Config& config,
                                         std::shared_ptr<const Endpoint> endpoint, std::string_view server_address,
                                         std::shared_ptr<stats::Collector> collector);

// Sets the globals "username" and "args".
Error InjectHookContext(luart::State& state, const auth::model::User& user, const lua::util::Map& args);

// Sets the global "action": the hook's names and the event, absent values as "".
Error ApplyRecord(luart::State& state, std::string_view action_name, std::string_view hook_id,
                  const graveler::HookRecord& record);

}  // namespace vexmor::actions
