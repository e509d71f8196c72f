/*
 * Opens the network and cloud modules one after another, carrying a single Error through the
 * chain. The first failure skips the opens still to come and is returned; nothing here undoes the
 * modules registered before it.
 */
#include "pkg/actions/lua/net_modules.h"

#include "pkg/actions/lua/databricks/databricks.h"
#include "pkg/actions/lua/net/http/http.h"
#include "pkg/actions/lua/net/url/url.h"
#include "pkg/actions/lua/storage/aws/aws.h"
#include "pkg/actions/lua/storage/azure/azure.h"
#include "pkg/actions/lua/storage/gcloud/gcloud.h"

namespace vexmor::actions::lua {

Error OpenNetModules(lua_State* L, const SandboxOptions& opts) {
  Error err = net::url::Open(L);
  if (!err && opts.net_http_enabled) err = net::http::Open(L);
  if (!err) err = storage::aws::Open(L);
  if (!err) err = storage::azure::Open(L);
  if (!err) err = storage::gcloud::Open(L);
  if (!err) err = databricks::Open(L);
  return err;
}

}  // namespace vexmor::actions::lua
