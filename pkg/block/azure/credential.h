#pragma once
// Token credentials for accounts that the configured shared key does not serve. The default chain
// of this build holds one source: a service principal's client secret from the environment
// (AZURE_TENANT_ID, AZURE_CLIENT_ID, AZURE_CLIENT_SECRET), exchanged for storage tokens at the
// Microsoft identity platform (AZURE_AUTHORITY_HOST, default "https://login.microsoftonline.com").

#include <memory>

#include "pkg/block/azure/client.h"

namespace vexmor::block::azure {

// Fails, naming the missing variable, when the environment holds no usable credential. Tokens are
// fetched on first use and reused until five minutes before they expire.
Result<TokenSource> NewDefaultAzureCredential(std::shared_ptr<httpclient::Doer> http);

}  // namespace vexmor::block::azure
