/*
 * Keeps one table from hook kind to constructor, built on the first call and shared by later ones;
 * a new kind needs an entry here.
 */
#include "pkg/actions/hook.h"

#include "pkg/actions/airflow.h"
#include "pkg/actions/lua_hook.h"
#include "pkg/actions/webhook.h"

namespace vexmor::actions {

const std::map<HookType, NewHookFunc, std::less<>>& HookConstructors() {
  static const std::map<HookType, NewHookFunc, std::less<>> constructors = {
      {HookType(kHookTypeWebhook), NewWebhook},
      {HookType(kHookTypeAirflow), NewAirflowHook},
      {HookType(kHookTypeLua), NewLuaHook},
  };
  return constructors;
}

}  // namespace vexmor::actions
