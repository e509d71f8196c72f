/*
 * Lets a script's deliberate failure be recognised after it has passed through Lua as an ordinary
 * runtime error. The Lua function raises the message between two markers, and Unwrap looks for
 * them in the error's text and keeps what lies between.
 */
#include "pkg/actions/lua/hook/hook.h"

#include <string_view>

#include "platform/luart/protect.h"
#include "platform/luart/state.h"

namespace vexmor::actions::lua::hook {
namespace {

constexpr std::string_view kOpen = "<HookFailure>";
constexpr std::string_view kClose = "</HookFailure>";

int Fail(lua_State* L) {
  const char* message = luaL_checkstring(L, 1);
  // luaL_error may put the position in front, so Unwrap searches for the opening marker instead of
  // expecting it first. The markers written here must match kOpen and kClose.
  return luaL_error(L, "<HookFailure>%s</HookFailure>", message);
}

int OpenHook(lua_State* L) {
  const luaL_Reg functions[] = {{"fail", Fail}, {nullptr, nullptr}};
  luaL_newlib(L, functions);
  return 1;
}

}  // namespace

Error Open(lua_State* L) { return luart::OpenModule(L, "hook", OpenHook); }

Error Unwrap(const Error& err) {
  if (!err || !errors::Is(err, luart::ErrRuntime)) return err;
  const std::string_view text = err.Message();
  const size_t open = text.find(kOpen);
  if (open == std::string_view::npos) return err;
  std::string_view message = text.substr(open + kOpen.size());
  // Without a closing marker, find gives npos and substr keeps the whole rest.
  message = message.substr(0, message.find(kClose));
  return errors::Typed(std::string(message), ErrHookFailure{std::string(message)});
}

}  // namespace vexmor::actions::lua::hook
