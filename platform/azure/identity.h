#pragma once
// Microsoft Entra tokens for the platform's credentials, taken from the first source that the
// environment names:
//   1. a service principal's secret: AZURE_TENANT_ID, AZURE_CLIENT_ID, AZURE_CLIENT_SECRET;
//   2. workload identity: AZURE_TENANT_ID, AZURE_CLIENT_ID and AZURE_FEDERATED_TOKEN_FILE, the file
//      holding the assertion (read anew for every token, since the platform rotates it);
//   3. the host's managed identity (AZURE_CLIENT_ID picks a user-assigned one): the endpoint of
//      IDENTITY_ENDPOINT with IDENTITY_HEADER, else the instance metadata service (at
//      AZURE_POD_IDENTITY_AUTHORITY_HOST when set).
// Grants of 1 and 2 go to AZURE_AUTHORITY_HOST (default https://login.microsoftonline.com/; https,
// or http to this machine only). Tokens are reused until five minutes before they expire.

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "platform/clock/clock.h"
#include "platform/context/context.h"
#include "platform/errors/errors.h"

namespace vexmor::httpclient {
class Doer;
}  // namespace vexmor::httpclient

namespace vexmor::azure {

// A bearer token, fetched when first asked for.
using TokenSource = std::function<Result<std::string>(const Context&)>;

// The default credential chain for scope ("<resource>/.default", e.g.
// "https://storage.azure.com/.default"), sending its requests through http. Fails when the scope or
// the source that the environment names is unusable; a refused token shows at first use.
Result<TokenSource> NewDefaultAzureCredential(std::string_view scope, std::shared_ptr<httpclient::Doer> http,
                                              std::shared_ptr<clock::Clock> clock = nullptr);

}  // namespace vexmor::azure
