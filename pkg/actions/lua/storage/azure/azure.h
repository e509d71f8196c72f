#pragma once
// The "azure" module: Azure Blob clients for hook scripts (read, write and delete blobs) and the
// Data Lake Storage form of a blob URL. A client table shares one service client, made by
// blob_client for the account at its public Blob host; calls run under the hook run's context.

#include <memory>
#include <string>
#include <string_view>

#include <lua.hpp>

#include "platform/errors/errors.h"
#include "platform/httpclient/http.h"

namespace vexmor::actions::lua::storage::azure {

// Key of the state's host slot that may hold a ServiceOverrides for blob_client (tests, which
// reach azurite on loopback). Production states never set it.
inline constexpr char kServiceOverridesKey = 0;
struct ServiceOverrides {
  std::string endpoint;                    // replaces "https://<account>.blob.core.windows.net"
  std::shared_ptr<httpclient::Doer> http;  // replaces the storage clients' pooled client
};

// Registers "azure" in the loaded-modules table (no global).
Error Open(lua_State* L);

// "https://<account>.{blob,adls}.core.windows.net/<container>/<path>" as
// "abfss://<container>@<account>.dfs.core.windows.net/<path>".
Result<std::string> ABFSSTransformPath(std::string_view url);

}  // namespace vexmor::actions::lua::storage::azure
